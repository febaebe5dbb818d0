// FIFO ring buffers: fixed-size elements over a power-of-two buffer with free-running
// in and out counters, so that one writer and one reader need no lock. A FIFO of bytes
// may carry records instead, each behind a 1- or 2-byte length header (low byte first).
//
// This is the out-of-line core; callers pass the element size (esize) and, for record
// FIFOs, the header width (recsize).
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>
#include <krevo/uaccess.h>

namespace krevo {

struct scatterlist;

struct kfifo {
  unsigned int in;     // elements ever put in
  unsigned int out;    // elements ever taken out
  unsigned int mask;   // capacity - 1; 0 for a FIFO that could not be set up
  unsigned int esize;  // bytes per element
  void* data;
};
static_assert(sizeof(kfifo) == 20);

inline unsigned int kfifo_len(const kfifo* f) { return f->in - f->out; }
// A FIFO that could not be set up (mask 0) has no room at all.
inline unsigned int kfifo_unused(const kfifo* f) { return f->mask ? (f->mask + 1) - (f->in - f->out) : 0; }
inline bool kfifo_is_empty(const kfifo* f) { return f->in == f->out; }

[[nodiscard]] int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(kfifo* fifo);
[[nodiscard]] int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize);

// Element FIFO; lengths in elements.
unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len);
// User-space forms; len and *copied in bytes. 0, or -EFAULT when part of the copy faulted.
[[nodiscard]] int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len,
                                    unsigned int* copied);
[[nodiscard]] int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len,
                                  unsigned int* copied);
unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);

// Record FIFO; lengths in bytes.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize);
void __kfifo_skip_r(kfifo* fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len,
                                      unsigned int* copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len,
                                    unsigned int* copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize);

}  // namespace krevo

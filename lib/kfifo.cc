// FIFO ring buffers: the out-of-line core behind the typed front-end.
#include <krevo/kfifo.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/scatterlist.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>

namespace krevo {

namespace {
// Powers of two around x (x > 0; x <= 2^31 for the upper one).
unsigned int pow2_up(unsigned int x) { return x <= 1 ? 1 : 1u << (32 - __builtin_clz(x - 1)); }
unsigned int pow2_down(unsigned int x) { return 1u << (31 - __builtin_clz(x)); }
}  // namespace

int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned>(esize);
  fifo->data = nullptr;
  fifo->mask = 0;
  if (size < 2) return -EINVAL;
  // A capacity that cannot be rounded up, or a buffer beyond the address space, is
  // memory that cannot be had.
  if (size > 0x80000000u || (esize && pow2_up(size) > 0xFFFFFFFFu / esize)) return -ENOMEM;
  size = pow2_up(size);
  fifo->data = __kmalloc(size * esize, gfp_mask);
  if (!fifo->data) return -ENOMEM;
  fifo->mask = size - 1;
  return 0;
}

void __kfifo_free(kfifo* fifo) {
  kfree(fifo->data);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = 0;
  fifo->data = nullptr;
  fifo->mask = 0;
}

int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize) {
  if (esize) size /= esize;
  else size = 0;
  if (size) size = pow2_down(size);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned>(esize);
  fifo->data = buffer;
  if (size < 2) {
    fifo->mask = 0;
    return -EINVAL;
  }
  fifo->mask = size - 1;
  return 0;
}

namespace {

// The bytes of len elements from element position off: they start off bytes into the
// buffer; the first `first` of them run up to its end, the rest continue at its start.
struct span {
  unsigned int off, len, first;
};
span kfifo_span(const kfifo* fifo, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  return {off, len, min(len, size - off)};
}

void kfifo_copy_in(kfifo* fifo, const void* src, unsigned int len, unsigned int off) {
  span s = kfifo_span(fifo, len, off);
  char* data = static_cast<char*>(fifo->data);
  memcpy(data + s.off, src, s.first);
  memcpy(data, static_cast<const char*>(src) + s.first, s.len - s.first);
  // The data must be visible before the in counter moves.
  smp_wmb();
}

void kfifo_copy_out(kfifo* fifo, void* dst, unsigned int len, unsigned int off) {
  span s = kfifo_span(fifo, len, off);
  const char* data = static_cast<const char*>(fifo->data);
  memcpy(dst, data + s.off, s.first);
  memcpy(static_cast<char*>(dst) + s.first, data, s.len - s.first);
  smp_wmb();
}

}  // namespace

unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len) {
  len = min(len, kfifo_unused(fifo));
  kfifo_copy_in(fifo, buf, len, fifo->in);
  fifo->in += len;
  return len;
}

unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len) {
  len = min(len, fifo->in - fifo->out);
  kfifo_copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  fifo->out += len;
  return len;
}

namespace {

// The user-space copies: each piece is checked against the address limit and copied
// with the fault-handled copy, copy(buffer part, user part, bytes) returning the bytes
// not copied. Returns the elements not copied (a partly copied element counts as not
// copied; when the first piece fails the whole second piece counts too) and stores the
// bytes of the elements copied in *copied.
template <typename Copy>
unsigned int kfifo_copy_user(kfifo* fifo, char __user* user, unsigned int len, unsigned int off,
                             unsigned int* copied, Copy copy) {
  span s = kfifo_span(fifo, len, off);
  unsigned int esize = fifo->esize;
  char* data = static_cast<char*>(fifo->data);
  unsigned int ret = static_cast<unsigned>(copy(data + s.off, user, s.first));
  if (unlikely(ret)) {
    ret = DIV_ROUND_UP(ret + s.len - s.first, esize);
  } else {
    ret = static_cast<unsigned>(copy(data, user + s.first, s.len - s.first));
    if (unlikely(ret)) ret = DIV_ROUND_UP(ret, esize);
  }
  smp_wmb();
  *copied = s.len - ret * esize;
  return ret;
}

unsigned int kfifo_copy_from_user(kfifo* fifo, const void __user* from, unsigned int len, unsigned int off,
                                  unsigned int* copied) {
  return kfifo_copy_user(fifo, static_cast<char __user*>(const_cast<void __user*>(from)), len, off, copied,
                         [](char* buf, const char __user* u, unsigned int n) { return copy_from_user(buf, u, n); });
}

unsigned int kfifo_copy_to_user(kfifo* fifo, void __user* to, unsigned int len, unsigned int off,
                                unsigned int* copied) {
  return kfifo_copy_user(fifo, static_cast<char __user*>(to), len, off, copied,
                         [](const char* buf, char __user* u, unsigned int n) { return copy_to_user(u, buf, n); });
}

}  // namespace

int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied) {
  unsigned int n = fifo->mask ? min(static_cast<unsigned>(len / fifo->esize), kfifo_unused(fifo)) : 0;
  unsigned int ret = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
  int err = 0;
  if (unlikely(ret)) {
    n -= ret;
    err = -EFAULT;
  }
  fifo->in += n;
  return err;
}

int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied) {
  unsigned int n = fifo->mask ? min(static_cast<unsigned>(len / fifo->esize), fifo->in - fifo->out) : 0;
  unsigned int ret = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
  int err = 0;
  if (unlikely(ret)) {
    n -= ret;
    err = -EFAULT;
  }
  fifo->out += n;
  return err;
}

namespace {

// Describes len bytes of directly mapped memory at buf in at most nents entries from
// sgl on; a page that continues the previous one physically joins its entry. Returns
// the entries used and leaves *next at the entry after the last one used.
int setup_sgl_buf(scatterlist* sgl, char* buf, int nents, unsigned int len, scatterlist** next) {
  *next = sgl;
  if (nents <= 0 || !len || !sgl) return 0;
  int n = 0;
  scatterlist* sg = sgl;
  page* pg = virt_to_page(buf);
  unsigned int off = static_cast<unsigned>(offset_in_page(buf));
  unsigned int entry_len = 0;
  char* page_start = buf - off;
  unsigned int chunk = min(len, static_cast<unsigned>(PAGE_SIZE) - off);
  for (;;) {
    entry_len += chunk;
    len -= chunk;
    if (!len) break;
    char* next_page = page_start + PAGE_SIZE;
    if (page_to_pfn(virt_to_page(next_page)) != page_to_pfn(virt_to_page(page_start)) + 1) {
      // The next page does not continue this entry: close it and start another.
      sg_set_page(sg, pg, entry_len, off);
      n++;
      sg = sg_next(sg);
      if (n == nents || !sg) {
        *next = sg;
        return n;
      }
      pg = virt_to_page(next_page);
      off = 0;
      entry_len = 0;
    }
    page_start = next_page;
    chunk = min(len, static_cast<unsigned>(PAGE_SIZE));
  }
  sg_set_page(sg, pg, entry_len, off);
  n++;
  *next = sg_next(sg);
  return n;
}

unsigned int setup_sgl(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, unsigned int off) {
  span s = kfifo_span(fifo, len, off);
  char* data = static_cast<char*>(fifo->data);
  scatterlist* next;
  int n = setup_sgl_buf(sgl, data + s.off, nents, s.first, &next);
  if (n < nents && next) {
    scatterlist* unused;
    n += setup_sgl_buf(next, data, nents - n, s.len - s.first, &unused);
  }
  return static_cast<unsigned>(n);
}

}  // namespace

unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len) {
  len = min(len, kfifo_unused(fifo));
  return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len) {
  len = min(len, fifo->in - fifo->out);
  return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

// Records.

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  unsigned int max = (1u << (recsize << 3)) - 1;
  return min(len, max);
}

namespace {

unsigned int kfifo_peek_n(const kfifo* fifo, size_t recsize) {
  const u8* data = static_cast<const u8*>(fifo->data);
  unsigned int l = data[fifo->out & fifo->mask];
  if (--recsize) l |= static_cast<unsigned>(data[(fifo->out + 1) & fifo->mask]) << 8;
  return l;
}

void kfifo_poke_n(kfifo* fifo, unsigned int n, size_t recsize) {
  u8* data = static_cast<u8*>(fifo->data);
  data[fifo->in & fifo->mask] = static_cast<u8>(n);
  if (recsize > 1) data[(fifo->in + 1) & fifo->mask] = static_cast<u8>(n >> 8);
}

unsigned int kfifo_out_copy_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize, unsigned int* n) {
  *n = kfifo_peek_n(fifo, recsize);
  len = min(len, *n);
  kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned>(recsize));
  return len;
}

}  // namespace

unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_unused(fifo)) return 0;
  kfifo_poke_n(fifo, len, recsize);
  kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned>(recsize));
  fifo->in += len + static_cast<unsigned>(recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  unsigned int n;
  return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  unsigned int n;
  len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
  fifo->out += n + static_cast<unsigned>(recsize);
  return len;
}

void __kfifo_skip_r(kfifo* fifo, size_t recsize) {
  unsigned int n = kfifo_peek_n(fifo, recsize);
  fifo->out += n + static_cast<unsigned>(recsize);
}

unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_unused(fifo)) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<unsigned>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  kfifo_poke_n(fifo, len, recsize);
  fifo->in += len + static_cast<unsigned>(recsize);
}

unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > fifo->in - fifo->out) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<unsigned>(recsize));
}

void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize) {
  unsigned int len = kfifo_peek_n(fifo, recsize);
  fifo->out += len + static_cast<unsigned>(recsize);
}

int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied,
                        size_t recsize) {
  unsigned int n = __kfifo_max_r(len > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned>(len), recsize);
  if (n + recsize > kfifo_unused(fifo)) {
    *copied = 0;
    return 0;
  }
  kfifo_poke_n(fifo, n, recsize);
  if (unlikely(kfifo_copy_from_user(fifo, from, n, fifo->in + static_cast<unsigned>(recsize), copied))) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->in += n + static_cast<unsigned>(recsize);
  return 0;
}

int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied, size_t recsize) {
  if (fifo->in == fifo->out) {
    *copied = 0;
    return 0;
  }
  unsigned int n = kfifo_peek_n(fifo, recsize);
  unsigned int l = len < n ? static_cast<unsigned>(len) : n;
  if (unlikely(kfifo_copy_to_user(fifo, to, l, fifo->out + static_cast<unsigned>(recsize), copied))) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->out += n + static_cast<unsigned>(recsize);
  return 0;
}

}  // namespace krevo

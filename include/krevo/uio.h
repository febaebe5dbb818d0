// The I/O vector iterator: a cursor over the pieces of memory that are the source or
// the destination of one transfer. The pieces are user ranges, kernel ranges, page
// fragments, or the buffer ring of a pipe being filled.
#pragma once
#include <krevo/checksum.h>
#include <krevo/gfp.h>
#include <krevo/types.h>
#include <krevo/uaccess.h>

namespace krevo {

struct page;
struct pipe_inode_info;

struct iovec {
  void __user* iov_base;
  size_t iov_len;
};
struct kvec {
  void* iov_base;
  size_t iov_len;
};
struct bio_vec {
  struct page* bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};
static_assert(sizeof(iovec) == 8 && sizeof(kvec) == 8 && sizeof(bio_vec) == 12);

// Direction (bit 0) and kind.
constexpr int READ = 0, WRITE = 1;
constexpr int IOV_KIND_USER = 0, IOV_KIND_KVEC = 2, IOV_KIND_BVEC = 4, IOV_KIND_PIPE = 8;

// The largest transfer: the largest multiple of the page size below 2^31.
constexpr size_t MAX_RW_COUNT = 0x7FFFF000u;
// The most pieces an I/O vector may have, and the fast array callers keep on the stack.
constexpr unsigned long UIO_MAXIOV = 1024, UIO_FASTIOV = 8;

struct iov_iter {
  int type;
  size_t offset;  // bytes of the current piece consumed; pipe: end of the data in slot idx
  size_t count;   // bytes left
  union {
    const void* segs;
    const iovec* iov;
    const struct kvec* kvec;
    const bio_vec* bvec;
    pipe_inode_info* pipe;
  };
  union {
    unsigned long nr_segs;  // pieces left, the current one included
    int idx;                // pipe: the slot being filled
  };
  int start_idx;  // pipe: the slot at set-up
};
static_assert(sizeof(iov_iter) == 24);

inline int iov_iter_rw(const iov_iter* i) { return i->type & (READ | WRITE); }
inline size_t iov_iter_count(const iov_iter* i) { return i->count; }
// Limits the bytes left to count (a larger count changes nothing).
inline void iov_iter_truncate(iov_iter* i, u64 count) {
  if (i->count > count) i->count = static_cast<size_t>(count);
}
inline bool iter_is_iovec(const iov_iter* i) { return !(i->type & (IOV_KIND_KVEC | IOV_KIND_BVEC | IOV_KIND_PIPE)); }

// Set-up.
void iov_iter_init(iov_iter* i, int direction, const iovec* iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter* i, int direction, const kvec* kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter* i, int direction, const bio_vec* bvec, unsigned long nr_segs, size_t count);
void iov_iter_pipe(iov_iter* i, int direction, pipe_inode_info* pipe, size_t count);
[[nodiscard]] int import_single_range(int rw, void __user* buf, size_t len, iovec* iov,
                                      iov_iter* i);
[[nodiscard]] int import_iovec(int type, const iovec __user* uvector, unsigned nr_segs,
                               unsigned fast_segs, iovec** iov, iov_iter* i);
const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t flags);

// Queries.
size_t iov_iter_single_seg_count(const iov_iter* i);
unsigned long iov_iter_alignment(const iov_iter* i);
unsigned long iov_iter_gap_alignment(const iov_iter* i);
int iov_iter_npages(const iov_iter* i, int maxpages);
int iov_iter_fault_in_readable(iov_iter* i, size_t bytes);

// Data movement: each returns the bytes moved (the _full forms whether all moved).
size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i);
size_t copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i);
bool copy_from_iter_full(void* addr, size_t bytes, iov_iter* i);
bool copy_from_iter_full_nocache(void* addr, size_t bytes, iov_iter* i);
size_t copy_page_to_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* pg, size_t offset, size_t bytes, iov_iter* i);
size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, iov_iter* i);
size_t csum_and_copy_from_iter(void* addr, size_t bytes, __wsum* csum, iov_iter* i);
bool csum_and_copy_from_iter_full(void* addr, size_t bytes, __wsum* csum, iov_iter* i);
size_t csum_and_copy_to_iter(const void* addr, size_t bytes, __wsum* csum, iov_iter* i);
void memcpy_to_page(page* pg, size_t offset, const void* from, size_t len);
void memcpy_from_page(void* to, page* pg, size_t offset, size_t len);
void memzero_page(page* pg, size_t offset, size_t len);

// Position.
void iov_iter_advance(iov_iter* i, size_t bytes);
void iov_iter_revert(iov_iter* i, size_t bytes);

// Page pinning: referenced pages covering the start of the remaining data; the bytes
// covered from *start in the first page, or a negative error. Not advancing.
ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start);
// The same into an array it allocates; the caller frees it with kvfree.
ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start);

// Copying and checking an I/O vector from user memory: the total, or a negative error;
// *ret_pointer is the array in use (fast_pointer or an allocated one), also on error.
// A type of -1 only checks the lengths.
[[nodiscard]] ssize_t rw_copy_check_uvector(int type, const iovec __user* uvector,
                                            unsigned long nr_segs, unsigned long fast_segs,
                                            iovec* fast_pointer, iovec** ret_pointer);

}  // namespace krevo

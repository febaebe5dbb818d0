// The I/O vector iterator over user ranges, kernel ranges and page fragments; the pipe
// kind is in iov_iter_pipe.cc.
//
// Every data operation walks the pieces from the current position with a per-piece
// step. Steps over kernel ranges and page fragments never fail; a step over a user range
// reports the bytes it left undone (a fault), which ends the walk in that piece.
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uio.h>
#include <krevo/vmalloc.h>
#include "iov_iter_pipe.h"

namespace krevo {

namespace {

constexpr size_t PAGE = PAGE_SIZE;

bool is_kvec(const iov_iter* i) { return i->type & IOV_KIND_KVEC; }
bool is_bvec(const iov_iter* i) { return i->type & IOV_KIND_BVEC; }

// Where a walk stopped: the piece, the bytes of it consumed and the bytes done.
template <typename Piece>
struct WalkEnd {
  const Piece* piece;
  size_t skip;
  size_t done;
};

size_t piece_len(const iovec& v) { return v.iov_len; }
size_t piece_len(const kvec& v) { return v.iov_len; }
size_t piece_len(const bio_vec& v) { return v.bv_len; }

// Walks up to n bytes from (first, skip) over at most nr pieces. step(piece, skip, len,
// done) handles len bytes of the piece from skip (done bytes precede them) and returns
// the bytes it left undone. A piece used up exactly moves the cursor to the next one.
template <typename Piece, typename Step>
WalkEnd<Piece> walk(const Piece* p, unsigned long nr, size_t skip, size_t n, Step step) {
  size_t done = 0;
  const Piece* end = p + nr;
  while (done < n && p != end) {
    size_t len = piece_len(*p);
    size_t take = min(n - done, len - skip);
    if (take) {
      size_t left = step(*p, skip, take, done);
      done += take - left;
      skip += take - left;
      if (left) break;
    }
    if (skip == len) {
      p++;
      skip = 0;
    }
  }
  return {p, skip, done};
}

// Walks i's pieces with the step for its kind.
template <typename UserStep, typename KvecStep, typename BvecStep>
size_t walk_iter(const iov_iter* i, size_t n, bool advance, iov_iter* out, UserStep user, KvecStep kv,
                 BvecStep bv) {
  auto finish = [&](auto end, auto* first) {
    if (advance) {
      out->count -= end.done;
      out->nr_segs -= static_cast<unsigned long>(end.piece - first);
      out->segs = end.piece;
      out->offset = end.skip;
    }
    return end.done;
  };
  if (is_bvec(i)) return finish(walk(i->bvec, i->nr_segs, i->offset, n, bv), i->bvec);
  if (is_kvec(i)) return finish(walk(i->kvec, i->nr_segs, i->offset, n, kv), i->kvec);
  return finish(walk(i->iov, i->nr_segs, i->offset, n, user), i->iov);
}

// Runs the walk over i and leaves i just after the bytes done.
template <typename U, typename K, typename B>
size_t iterate_and_advance(iov_iter* i, size_t n, U user, K kv, B bv) {
  if (n > i->count) n = i->count;
  if (!n) return 0;
  return walk_iter(i, n, true, i, user, kv, bv);
}

// The same without moving i; n is not clipped to the count.
template <typename U, typename K, typename B>
size_t iterate_all_kinds(const iov_iter* i, size_t n, U user, K kv, B bv) {
  if (!n) return 0;
  return walk_iter(i, n, false, nullptr, user, kv, bv);
}

char __user* ubase(const iovec& v, size_t skip) { return static_cast<char __user*>(v.iov_base) + skip; }
char* kbase(const kvec& v, size_t skip) { return static_cast<char*>(v.iov_base) + skip; }

// A kernel-range or fragment step that cannot fail.
template <typename F>
auto never_fails(F f) {
  return [f](const auto& v, size_t skip, size_t len, size_t done) -> size_t {
    f(v, skip, len, done);
    return 0;
  };
}

}  // namespace

void memcpy_to_page(page* pg, size_t offset, const void* from, size_t len) {
  char* to = static_cast<char*>(kmap_atomic(pg));
  memcpy(to + offset, from, len);
  kunmap_atomic(to);
}

void memcpy_from_page(void* to, page* pg, size_t offset, size_t len) {
  char* from = static_cast<char*>(kmap_atomic(pg));
  memcpy(to, from + offset, len);
  kunmap_atomic(from);
}

void memzero_page(page* pg, size_t offset, size_t len) {
  char* addr = static_cast<char*>(kmap_atomic(pg));
  memset(addr + offset, 0, len);
  kunmap_atomic(addr);
}

// Set-up.

namespace {

void iter_setup(iov_iter* i, int type, const void* segs, unsigned long nr_segs, size_t count) {
  i->type = type;
  i->segs = segs;
  i->nr_segs = nr_segs;
  i->offset = 0;
  i->count = count;
  i->start_idx = 0;
}

}  // namespace

void iov_iter_init(iov_iter* i, int direction, const iovec* iov, unsigned long nr_segs, size_t count) {
  direction &= READ | WRITE;
  // Kernel code that lifted the address limit hands over kernel ranges (same layout).
  if (segment_eq(get_fs(), KERNEL_DS)) direction |= IOV_KIND_KVEC;
  iter_setup(i, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter* i, int direction, const kvec* kv, unsigned long nr_segs, size_t count) {
  BUG_ON(!(direction & IOV_KIND_KVEC));
  iter_setup(i, direction, kv, nr_segs, count);
}

void iov_iter_bvec(iov_iter* i, int direction, const bio_vec* bvec, unsigned long nr_segs, size_t count) {
  BUG_ON(!(direction & IOV_KIND_BVEC));
  iter_setup(i, direction, bvec, nr_segs, count);
}

int import_single_range(int rw, void __user* buf, size_t len, iovec* iov, iov_iter* i) {
  if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
  if (unlikely(!access_ok(!rw, buf, len))) return -EFAULT;
  iov->iov_base = buf;
  iov->iov_len = len;
  iov_iter_init(i, rw, iov, 1, len);
  return 0;
}

int import_iovec(int type, const iovec __user* uvector, unsigned nr_segs, unsigned fast_segs, iovec** iov,
                 iov_iter* i) {
  iovec* p;
  ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
  if (n < 0) {
    if (p != *iov) kfree(p);
    *iov = nullptr;
    return static_cast<int>(n);
  }
  iov_iter_init(i, type, p, nr_segs, static_cast<size_t>(n));
  *iov = p == *iov ? nullptr : p;
  return 0;
}

const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t flags) {
  *new_iter = *old;
  if (unlikely(old->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return nullptr;
  }
  size_t piece = is_bvec(new_iter) ? sizeof(bio_vec) : sizeof(iovec);
  new_iter->segs = kmemdup(new_iter->segs, new_iter->nr_segs * piece, flags);
  return new_iter->segs;
}

// Queries.

size_t iov_iter_single_seg_count(const iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE) || i->nr_segs == 1) return i->count;
  size_t len = is_bvec(i) ? i->bvec->bv_len : i->iov->iov_len;
  return min(i->count, len - i->offset);
}

unsigned long iov_iter_alignment(const iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) return pipe_alignment(i);
  unsigned long res = 0;
  iterate_all_kinds(
      i, i->count,
      [&](const iovec& v, size_t skip, size_t len, size_t) -> size_t {
        res |= reinterpret_cast<unsigned long>(ubase(v, skip)) | len;
        return 0;
      },
      never_fails([&](const kvec& v, size_t skip, size_t len, size_t) {
        res |= reinterpret_cast<unsigned long>(kbase(v, skip)) | len;
      }),
      never_fails([&](const bio_vec& v, size_t skip, size_t len, size_t) { res |= (v.bv_offset + skip) | len; }));
  return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter* i) {
  size_t size = i->count;
  if (!size) return 0;
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return ~0ul;
  }
  unsigned long res = 0;
  // The size term: the bytes remaining before the piece for address ranges, the whole
  // count for page fragments.
  auto range = [&](unsigned long base, size_t len, size_t done) {
    size_t before = size - done;
    res |= (!res ? 0 : base) | (before != len ? before : 0);
  };
  iterate_all_kinds(
      i, size,
      [&](const iovec& v, size_t skip, size_t len, size_t done) -> size_t {
        range(reinterpret_cast<unsigned long>(ubase(v, skip)), len, done);
        return 0;
      },
      never_fails([&](const kvec& v, size_t skip, size_t len, size_t done) {
        range(reinterpret_cast<unsigned long>(kbase(v, skip)), len, done);
      }),
      never_fails([&](const bio_vec& v, size_t skip, size_t len, size_t) {
        res |= (!res ? 0 : v.bv_offset + skip) | (size != len ? size : 0);
      }));
  return res;
}

int iov_iter_npages(const iov_iter* i, int maxpages) {
  if (!i->count) return 0;
  if (unlikely(i->type & IOV_KIND_PIPE)) return pipe_npages(i, maxpages);
  int npages = 0;
  bool full = false;
  auto range = [&](size_t p, size_t len) -> size_t {
    npages += static_cast<int>(DIV_ROUND_UP(p + len, PAGE) - p / PAGE);
    if (npages >= maxpages) full = true;
    return full ? 1 : 0;  // a reported shortfall ends the walk
  };
  iterate_all_kinds(
      i, i->count,
      [&](const iovec& v, size_t skip, size_t len, size_t) -> size_t {
        return range(reinterpret_cast<uintptr_t>(ubase(v, skip)), len);
      },
      [&](const kvec& v, size_t skip, size_t len, size_t) -> size_t {
        return range(reinterpret_cast<uintptr_t>(kbase(v, skip)), len);
      },
      [&](const bio_vec&, size_t, size_t, size_t) -> size_t {
        if (++npages >= maxpages) full = true;
        return full ? 1 : 0;
      });
  return full ? maxpages : npages;
}

namespace {

// Reads one byte of user memory: 0, or -EFAULT.
int probe_user_byte(const char __user* p) {
  char c;
  return __copy_user_inatomic(&c, p, 1) ? -EFAULT : 0;
}

// Touches a byte in every page of [uaddr, uaddr + size) and its last byte.
int fault_in_pages_readable(const char __user* uaddr, size_t size) {
  if (!size) return 0;
  uintptr_t a = reinterpret_cast<uintptr_t>(uaddr), end = a + size - 1;
  if (unlikely(end < a)) return -EFAULT;
  for (;;) {
    if (probe_user_byte(reinterpret_cast<const char __user*>(a))) return -EFAULT;
    uintptr_t next = (a & PAGE_MASK) + PAGE;
    if (next > end || next < a) break;
    a = next;
  }
  return a == end ? 0 : probe_user_byte(reinterpret_cast<const char __user*>(end));
}

}  // namespace

int iov_iter_fault_in_readable(iov_iter* i, size_t bytes) {
  if (!iter_is_iovec(i)) return 0;
  int err = 0;
  walk(i->iov, i->nr_segs, i->offset, bytes, [&](const iovec& v, size_t skip, size_t len, size_t) -> size_t {
    err = fault_in_pages_readable(ubase(v, skip), len);
    return err ? len : 0;
  });
  return err;
}

// Data movement.

size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) return copy_pipe_to_iter(addr, bytes, i);
  const char* from = static_cast<const char*>(addr);
  return iterate_and_advance(
      i, bytes,
      [&](const iovec& v, size_t skip, size_t len, size_t done) -> size_t {
        return __copy_to_user(ubase(v, skip), from + done, len);
      },
      never_fails([&](const kvec& v, size_t skip, size_t len, size_t done) { memcpy(kbase(v, skip), from + done, len); }),
      never_fails([&](const bio_vec& v, size_t skip, size_t len, size_t done) {
        memcpy_to_page(v.bv_page, v.bv_offset + skip, from + done, len);
      }));
}

namespace {

// The steps that copy pieces into a kernel buffer.
auto from_user_step(char* to) {
  return [to](const iovec& v, size_t skip, size_t len, size_t done) -> size_t {
    return __copy_from_user(to + done, ubase(v, skip), len);
  };
}
auto from_kvec_step(char* to) {
  return never_fails([to](const kvec& v, size_t skip, size_t len, size_t done) { memcpy(to + done, kbase(v, skip), len); });
}
auto from_bvec_step(char* to) {
  return never_fails([to](const bio_vec& v, size_t skip, size_t len, size_t done) {
    memcpy_from_page(to + done, v.bv_page, v.bv_offset + skip, len);
  });
}

}  // namespace

size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return 0;
  }
  char* to = static_cast<char*>(addr);
  return iterate_and_advance(i, bytes, from_user_step(to), from_kvec_step(to), from_bvec_step(to));
}

// The platform has no cache-bypassing copy.
size_t copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i) { return copy_from_iter(addr, bytes, i); }

bool copy_from_iter_full(void* addr, size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return false;
  }
  if (unlikely(i->count < bytes)) return false;
  char* to = static_cast<char*>(addr);
  if (iterate_all_kinds(i, bytes, from_user_step(to), from_kvec_step(to), from_bvec_step(to)) != bytes) return false;
  iov_iter_advance(i, bytes);
  return true;
}

bool copy_from_iter_full_nocache(void* addr, size_t bytes, iov_iter* i) { return copy_from_iter_full(addr, bytes, i); }

size_t copy_page_to_iter(page* pg, size_t offset, size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) return copy_page_to_iter_pipe(pg, offset, bytes, i);
  if (i->type & (IOV_KIND_KVEC | IOV_KIND_BVEC)) {
    char* kaddr = static_cast<char*>(kmap_atomic(pg));
    size_t wanted = copy_to_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return wanted;
  }
  // User pieces may fault and sleep: copy from the page's permanent address.
  return copy_to_iter(static_cast<char*>(page_address(pg)) + offset, bytes, i);
}

size_t copy_page_from_iter(page* pg, size_t offset, size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return 0;
  }
  if (i->type & (IOV_KIND_KVEC | IOV_KIND_BVEC)) {
    char* kaddr = static_cast<char*>(kmap_atomic(pg));
    size_t wanted = copy_from_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return wanted;
  }
  return copy_from_iter(static_cast<char*>(page_address(pg)) + offset, bytes, i);
}

size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes) {
  char* kaddr = static_cast<char*>(kmap_atomic(pg));
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    kunmap_atomic(kaddr);
    WARN_ON(1);
    return 0;
  }
  char* p = kaddr + offset;
  size_t done = iterate_all_kinds(
      i, bytes,
      [p](const iovec& v, size_t skip, size_t len, size_t d) -> size_t {
        return __copy_from_user_inatomic(p + d, ubase(v, skip), len);
      },
      from_kvec_step(p), from_bvec_step(p));
  kunmap_atomic(kaddr);
  return done;
}

size_t iov_iter_zero(size_t bytes, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) return pipe_zero(bytes, i);
  return iterate_and_advance(
      i, bytes,
      [](const iovec& v, size_t skip, size_t len, size_t) -> size_t { return __clear_user(ubase(v, skip), len); },
      never_fails([](const kvec& v, size_t skip, size_t len, size_t) { memset(kbase(v, skip), 0, len); }),
      never_fails([](const bio_vec& v, size_t skip, size_t len, size_t) { memzero_page(v.bv_page, v.bv_offset + skip, len); }));
}

namespace {

// Ones'-complement addition, and folding in a block's sum that starts at byte pos of the
// whole (an odd start swaps the roles of the bytes: rotate by 8).
__wsum csum_add(__wsum csum, __wsum addend) {
  u32 res = csum + addend;
  return res + (res < addend);
}
__wsum csum_block_add(__wsum csum, __wsum csum2, size_t pos) {
  if (pos & 1) csum2 = (csum2 >> 8) | (csum2 << 24);
  return csum_add(csum, csum2);
}

// The checksumming copies out of the pieces into `to`. A user piece that fails the
// access check or faults counts as not done at all.
struct CsumFrom {
  char* to;
  __wsum* sum;
  size_t* pos;
  size_t operator()(const iovec& v, size_t skip, size_t len, size_t done) const {
    int err = 0;
    char __user* src = ubase(v, skip);
    if (!access_ok(src, len)) return len;
    __wsum next = __csum_partial_copy_from_user(src, to + done, static_cast<int>(len), 0, &err);
    if (err) return len;
    *sum = csum_block_add(*sum, next, *pos);
    *pos += len;
    return 0;
  }
  size_t operator()(const kvec& v, size_t skip, size_t len, size_t done) const {
    *sum = csum_block_add(*sum, csum_partial_copy_nocheck(kbase(v, skip), to + done, static_cast<int>(len), 0), *pos);
    *pos += len;
    return 0;
  }
  size_t operator()(const bio_vec& v, size_t skip, size_t len, size_t done) const {
    char* p = static_cast<char*>(kmap_atomic(v.bv_page));
    *sum = csum_block_add(*sum, csum_partial_copy_nocheck(p + v.bv_offset + skip, to + done, static_cast<int>(len), 0),
                          *pos);
    kunmap_atomic(p);
    *pos += len;
    return 0;
  }
};

}  // namespace

size_t csum_and_copy_from_iter(void* addr, size_t bytes, __wsum* csum, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return 0;
  }
  __wsum sum = *csum;
  size_t pos = 0;
  CsumFrom step{static_cast<char*>(addr), &sum, &pos};
  size_t done = iterate_and_advance(i, bytes, step, step, step);
  *csum = sum;
  return done;
}

bool csum_and_copy_from_iter_full(void* addr, size_t bytes, __wsum* csum, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return false;
  }
  if (unlikely(i->count < bytes)) return false;
  __wsum sum = *csum;
  size_t pos = 0;
  CsumFrom step{static_cast<char*>(addr), &sum, &pos};
  if (iterate_all_kinds(i, bytes, step, step, step) != bytes) return false;
  *csum = sum;
  iov_iter_advance(i, bytes);
  return true;
}

size_t csum_and_copy_to_iter(const void* addr, size_t bytes, __wsum* csum, iov_iter* i) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    WARN_ON(1);
    return 0;
  }
  const char* from = static_cast<const char*>(addr);
  __wsum sum = *csum;
  size_t pos = 0;
  size_t done = iterate_and_advance(
      i, bytes,
      [&](const iovec& v, size_t skip, size_t len, size_t d) -> size_t {
        int err = 0;
        char __user* dst = ubase(v, skip);
        if (!access_ok(dst, len)) return len;
        __wsum next = __csum_partial_copy_to_user(from + d, dst, static_cast<int>(len), 0, &err);
        if (err) return len;
        sum = csum_block_add(sum, next, pos);
        pos += len;
        return 0;
      },
      never_fails([&](const kvec& v, size_t skip, size_t len, size_t d) {
        sum = csum_block_add(sum, csum_partial_copy_nocheck(from + d, kbase(v, skip), static_cast<int>(len), 0), pos);
        pos += len;
      }),
      never_fails([&](const bio_vec& v, size_t skip, size_t len, size_t d) {
        char* p = static_cast<char*>(kmap_atomic(v.bv_page));
        sum = csum_block_add(sum, csum_partial_copy_nocheck(from + d, p + v.bv_offset + skip, static_cast<int>(len), 0),
                             pos);
        kunmap_atomic(p);
        pos += len;
      }));
  *csum = sum;
  return done;
}

// Position.

void iov_iter_advance(iov_iter* i, size_t size) {
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    pipe_advance(i, size);
    return;
  }
  auto skip_step = [](const auto&, size_t, size_t, size_t) -> size_t { return 0; };
  iterate_and_advance(i, size, skip_step, skip_step, skip_step);
}

void iov_iter_revert(iov_iter* i, size_t unroll) {
  if (!unroll) return;
  i->count += unroll;
  if (unlikely(i->type & IOV_KIND_PIPE)) {
    pipe_revert(i, unroll);
    return;
  }
  if (unroll <= i->offset) {
    i->offset -= unroll;
    return;
  }
  unroll -= i->offset;
  // Back over whole pieces: the remainder ends inside one of them.
  auto back = [&](auto* p) {
    for (;;) {
      size_t n = piece_len(*--p);
      i->nr_segs++;
      if (unroll <= n) {
        i->segs = p;
        i->offset = n - unroll;
        return;
      }
      unroll -= n;
    }
  };
  if (is_bvec(i))
    back(i->bvec);
  else
    back(i->iov);
}

// Page pinning.

namespace {

page** get_pages_array(size_t n) {
  auto** p = static_cast<page**>(kmalloc(n * sizeof(page*), GFP_KERNEL | __GFP_NOWARN));
  if (!p) p = static_cast<page**>(vmalloc(n * sizeof(page*)));
  return p;
}

// The first usable piece of the remaining data (at most maxsize bytes of it).
template <typename Piece>
bool first_piece(const iov_iter* i, const Piece* segs, size_t maxsize, const Piece** piece, size_t* skip,
                 size_t* len) {
  bool found = false;
  walk(segs, i->nr_segs, i->offset, maxsize, [&](const Piece& v, size_t s, size_t l, size_t) -> size_t {
    *piece = &v;
    *skip = s;
    *len = l;
    found = true;
    return l;  // stop here
  });
  return found;
}

// Pins the user pages under the first usable piece into pages (allocated when *alloc).
ssize_t get_user_piece_pages(iov_iter* i, page** pages, page*** alloc, size_t maxsize, unsigned maxpages,
                             size_t* start) {
  const iovec* v;
  size_t skip, len;
  if (!first_piece(i, i->iov, maxsize, &v, &skip, &len)) return 0;
  unsigned long addr = reinterpret_cast<unsigned long>(ubase(*v, skip));
  *start = addr & (PAGE - 1);
  len += *start;
  addr &= PAGE_MASK;
  if (!alloc && DIV_ROUND_UP(len, PAGE) > maxpages) len = static_cast<size_t>(maxpages) * PAGE;
  int n = static_cast<int>(DIV_ROUND_UP(len, PAGE));
  if (alloc) {
    pages = get_pages_array(static_cast<size_t>(n));
    if (!pages) return -ENOMEM;
  }
  int res = get_user_pages_fast(addr, n, (i->type & WRITE) != WRITE, pages);
  // Nothing pinned is a failure, not a count.
  if (res == 0) res = -EFAULT;
  if (unlikely(res < 0)) {
    if (alloc) kvfree(pages);
    return res;
  }
  if (alloc) *alloc = pages;
  return static_cast<ssize_t>((res == n ? len : static_cast<size_t>(res) * PAGE) - *start);
}

ssize_t get_bvec_piece_page(iov_iter* i, page** pages, page*** alloc, size_t maxsize, size_t* start) {
  const bio_vec* v;
  size_t skip, len;
  if (!first_piece(i, i->bvec, maxsize, &v, &skip, &len)) return 0;
  if (alloc) {
    pages = get_pages_array(1);
    if (!pages) return -ENOMEM;
    *alloc = pages;
  }
  *start = v->bv_offset + skip;
  get_page(*pages = v->bv_page);
  return static_cast<ssize_t>(len);
}

}  // namespace

ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start) {
  if (maxsize > i->count) maxsize = i->count;
  // No pages to fill covers nothing.
  if (!maxsize || !maxpages) return 0;
  if (unlikely(i->type & IOV_KIND_PIPE)) return pipe_get_pages(i, pages, maxsize, maxpages, start);
  if (is_kvec(i)) return -EFAULT;
  if (is_bvec(i)) return get_bvec_piece_page(i, pages, nullptr, maxsize, start);
  return get_user_piece_pages(i, pages, nullptr, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize) return 0;
  if (unlikely(i->type & IOV_KIND_PIPE)) return pipe_get_pages_alloc(i, pages, maxsize, start);
  if (is_kvec(i)) return -EFAULT;
  if (is_bvec(i)) return get_bvec_piece_page(i, nullptr, pages, maxsize, start);
  return get_user_piece_pages(i, nullptr, pages, maxsize, 0, start);
}

}  // namespace krevo

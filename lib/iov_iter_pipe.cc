// The pipe kind of the I/O vector iterator: a read path delivers data straight into a
// pipe's buffer ring. Copies allocate fresh pages at the end of the ring and fill them;
// page-cache pages are linked in without copying. The iterator only ever appends;
// advancing or reverting trims the ring back to the position reached.
//
// The iterator's slot idx and offset: offset is the end of the data in slot idx (from
// the start of its page), 0 meaning that no slot is partly filled and idx is the first
// free slot.
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>
#include "iov_iter_pipe.h"

namespace krevo {

namespace {

constexpr size_t PAGE = PAGE_SIZE;

int next_idx(int idx, const pipe_inode_info* pipe) { return (idx + 1) & static_cast<int>(pipe->buffers - 1); }

// A slot holding a page of the iterator's own, which it may keep filling.
bool allocated(const pipe_buffer* buf) { return buf->ops == &default_pipe_buf_ops; }

// The ring is as the iterator left it; otherwise the ring is logged and a warning raised.
bool sanity(const iov_iter* i) {
  const pipe_inode_info* pipe = i->pipe;
  int idx = i->idx;
  int next = static_cast<int>(pipe->curbuf + pipe->nrbufs);
  int mask = static_cast<int>(pipe->buffers - 1);
  if (i->offset) {
    const pipe_buffer* p = &pipe->bufs[idx];
    if (pipe->nrbufs && idx == ((next - 1) & mask) && p->offset + p->len == i->offset) return true;
  } else if (idx == (next & mask)) {
    return true;
  }
  printk(KERN_ERR "idx = %d, offset = %zd\n", i->idx, i->offset);
  printk(KERN_ERR "curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs, pipe->buffers);
  for (unsigned n = 0; n < pipe->buffers; n++)
    printk(KERN_ERR "[%p %p %d %d]\n", static_cast<const void*>(pipe->bufs[n].ops),
           static_cast<void*>(pipe->bufs[n].page), pipe->bufs[n].offset, pipe->bufs[n].len);
  WARN_ON(1);
  return false;
}

// Where new data goes: the partly filled slot if it is the iterator's own and not full,
// else the start of the next slot.
void data_start(const iov_iter* i, int* idxp, size_t* offp) {
  size_t off = i->offset;
  int idx = i->idx;
  if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE)) {
    idx = next_idx(idx, i->pipe);
    off = 0;
  }
  *idxp = idx;
  *offp = off;
}

// The pages available from the data start: some of this slot and all free slots after.
unsigned pages_available(const iov_iter* i, int idx) {
  return ((i->pipe->curbuf - static_cast<unsigned>(idx) - 1) & (i->pipe->buffers - 1)) + 1;
}

// Grows the ring to hold up to size more bytes from the data start; returns the bytes
// it made room for and the data start.
size_t push_pipe(iov_iter* i, size_t size, int* idxp, size_t* offp) {
  pipe_inode_info* pipe = i->pipe;
  if (unlikely(size > i->count)) size = i->count;
  if (unlikely(!size)) return 0;
  int idx;
  size_t off;
  data_start(i, &idx, &off);
  *idxp = idx;
  *offp = off;
  size_t left = size;
  if (off) {
    if (left <= PAGE - off) {
      pipe->bufs[idx].len += static_cast<unsigned>(size);
      return size;
    }
    left -= PAGE - off;
    pipe->bufs[idx].len = PAGE;
    idx = next_idx(idx, pipe);
  }
  while (static_cast<unsigned>(idx) != pipe->curbuf || !pipe->nrbufs) {
    page* pg = alloc_page(GFP_USER);
    if (!pg) break;
    pipe->nrbufs++;
    pipe->bufs[idx].ops = &default_pipe_buf_ops;
    pipe->bufs[idx].page = pg;
    pipe->bufs[idx].offset = 0;
    if (left <= PAGE) {
      pipe->bufs[idx].len = static_cast<unsigned>(left);
      return size;
    }
    pipe->bufs[idx].len = PAGE;
    left -= PAGE;
    idx = next_idx(idx, pipe);
  }
  return size - left;
}

// Keeps the slots up to the iterator's position and releases every later one.
void pipe_truncate(iov_iter* i) {
  pipe_inode_info* pipe = i->pipe;
  if (!pipe->nrbufs) return;
  int idx = i->idx;
  if (size_t off = i->offset) {
    pipe->bufs[idx].len = static_cast<unsigned>(off - pipe->bufs[idx].offset);
    idx = next_idx(idx, pipe);
  }
  int unused = static_cast<int>((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
  while (idx != unused) {
    pipe_buf_release(pipe, &pipe->bufs[idx]);
    idx = next_idx(idx, pipe);
    pipe->nrbufs--;
  }
}

// Fills the room made for bytes, chunk by chunk in ring order, with fill(page, offset,
// chunk, done).
template <typename Fill>
size_t fill_pipe(iov_iter* i, size_t bytes, Fill fill) {
  if (!sanity(i)) return 0;
  int idx;
  size_t off;
  size_t n = push_pipe(i, bytes, &idx, &off);
  if (unlikely(!n)) return 0;
  bytes = n;
  for (size_t done = 0; n; idx = next_idx(idx, i->pipe), off = 0) {
    size_t chunk = min(n, PAGE - off);
    fill(i->pipe->bufs[idx].page, off, chunk, done);
    i->idx = idx;
    i->offset = off + chunk;
    n -= chunk;
    done += chunk;
  }
  i->count -= bytes;
  return bytes;
}

ssize_t __pipe_get_pages(iov_iter* i, size_t maxsize, page** pages, size_t* start) {
  int idx;
  size_t n = push_pipe(i, maxsize, &idx, start);
  if (!n) return -EFAULT;
  maxsize = n;
  // Every slot page that the room touches, in ring order, with a new reference.
  for (ssize_t left = static_cast<ssize_t>(n + *start); left > 0; left -= PAGE) {
    get_page(*pages++ = i->pipe->bufs[idx].page);
    idx = next_idx(idx, i->pipe);
  }
  return static_cast<ssize_t>(maxsize);
}

}  // namespace

void iov_iter_pipe(iov_iter* i, int direction, pipe_inode_info* pipe, size_t count) {
  BUG_ON(direction != (IOV_KIND_PIPE | READ));
  WARN_ON(pipe->nrbufs == pipe->buffers);
  i->type = direction;
  i->pipe = pipe;
  i->idx = static_cast<int>((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
  i->offset = 0;
  i->count = count;
  i->start_idx = i->idx;
}

unsigned long pipe_alignment(const iov_iter* i) {
  size_t size = i->count;
  if (size && i->offset && allocated(&i->pipe->bufs[i->idx])) return size | i->offset;
  return size;
}

int pipe_npages(const iov_iter* i, int maxpages) {
  if (!sanity(i)) return 0;
  int idx;
  size_t off;
  data_start(i, &idx, &off);
  int npages = static_cast<int>(pages_available(i, idx));
  return npages >= maxpages ? maxpages : npages;
}

size_t copy_pipe_to_iter(const void* addr, size_t bytes, iov_iter* i) {
  const char* from = static_cast<const char*>(addr);
  return fill_pipe(i, bytes, [from](page* pg, size_t off, size_t chunk, size_t done) {
    memcpy_to_page(pg, off, from + done, chunk);
  });
}

size_t pipe_zero(size_t bytes, iov_iter* i) {
  return fill_pipe(i, bytes, [](page* pg, size_t off, size_t chunk, size_t) { memzero_page(pg, off, chunk); });
}

size_t copy_page_to_iter_pipe(page* pg, size_t offset, size_t bytes, iov_iter* i) {
  pipe_inode_info* pipe = i->pipe;
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  if (!sanity(i)) return 0;
  size_t off = i->offset;
  int idx = i->idx;
  pipe_buffer* buf = &pipe->bufs[idx];
  if (off) {
    if (offset == off && buf->page == pg) {
      // Continues the last slot exactly: merge.
      buf->len += static_cast<unsigned>(bytes);
      i->offset += bytes;
      i->count -= bytes;
      return bytes;
    }
    idx = next_idx(idx, pipe);
    buf = &pipe->bufs[idx];
  }
  if (static_cast<unsigned>(idx) == pipe->curbuf && pipe->nrbufs) return 0;
  pipe->nrbufs++;
  buf->ops = &page_cache_pipe_buf_ops;
  get_page(buf->page = pg);
  buf->offset = static_cast<unsigned>(offset);
  buf->len = static_cast<unsigned>(bytes);
  i->offset = offset + bytes;
  i->idx = idx;
  i->count -= bytes;
  return bytes;
}

void pipe_advance(iov_iter* i, size_t size) {
  pipe_inode_info* pipe = i->pipe;
  if (unlikely(i->count < size)) size = i->count;
  size_t orig_sz = size;
  if (size && pipe->nrbufs) {
    int idx = i->idx;
    // Relative to the start of the slot's data.
    if (i->offset) size += i->offset - pipe->bufs[idx].offset;
    // The walk stays within the slots in use: the last one takes whatever is left.
    int last = static_cast<int>((pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1));
    while (size > pipe->bufs[idx].len && idx != last) {
      size -= pipe->bufs[idx].len;
      idx = next_idx(idx, pipe);
    }
    size = min(size, static_cast<size_t>(pipe->bufs[idx].len));
    i->idx = idx;
    i->offset = pipe->bufs[idx].offset + size;
  }
  i->count -= orig_sz;
  pipe_truncate(i);
}

void pipe_revert(iov_iter* i, size_t unroll) {
  pipe_inode_info* pipe = i->pipe;
  int idx = i->idx;
  size_t off = i->offset;
  // Nothing delivered since set-up (or since a revert to it): nothing to go back over.
  while (off) {
    size_t n = off - pipe->bufs[idx].offset;
    if (unroll < n) {
      off -= unroll;
      break;
    }
    unroll -= n;
    // Never back past the slot the iterator started at.
    if (idx == i->start_idx) {
      off = 0;
      break;
    }
    if (!idx--) idx = static_cast<int>(pipe->buffers - 1);
    off = pipe->bufs[idx].offset + pipe->bufs[idx].len;
  }
  i->offset = off;
  i->idx = idx;
  pipe_truncate(i);
}

ssize_t pipe_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start) {
  if (!sanity(i)) return -EFAULT;
  int idx;
  data_start(i, &idx, start);
  unsigned npages = pages_available(i, idx);
  size_t capacity = min(npages, maxpages) * PAGE - *start;
  return __pipe_get_pages(i, min(maxsize, capacity), pages, start);
}

ssize_t pipe_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start) {
  if (!sanity(i)) return -EFAULT;
  int idx;
  data_start(i, &idx, start);
  unsigned npages = pages_available(i, idx);
  size_t n = npages * PAGE - *start;
  if (maxsize > n)
    maxsize = n;
  else
    npages = static_cast<unsigned>(DIV_ROUND_UP(maxsize + *start, PAGE));
  auto** p = static_cast<page**>(kmalloc(npages * sizeof(page*), GFP_KERNEL | __GFP_NOWARN));
  if (!p) p = static_cast<page**>(vmalloc(npages * sizeof(page*)));
  if (!p) return -ENOMEM;
  ssize_t res = __pipe_get_pages(i, maxsize, p, start);
  if (res > 0)
    *pages = p;
  else
    kvfree(p);
  return res;
}

}  // namespace krevo

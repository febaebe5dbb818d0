// Splice: data moves between files and pipes as references to pages wherever both sides
// allow it. Files fill a pipe through their splice_read operation and drain one through
// splice_write (generic forms serve the rest); two pipes exchange slot records; tee
// copies slot records without consuming them; vmsplice queues pinned user pages or
// copies a pipe out to user memory. sendfile and copy_file_range splice file to file
// through the task's internal pipe.
//
// Slots that two pipes share (a tee, or a splice between pipes that took only part of a
// slot) are marked, and the pipe writer never appends into a marked slot: bytes added to
// one pipe never show up in the other, nor overwrite what the other has yet to read.
#include <krevo/splice.h>

#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pagemap.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/uio.h>
#include <krevo/vmalloc.h>
#include "asm/page.h"
#include "asm/uaccess.h"

namespace krevo {

// --- Slot operations ------------------------------------------------------------------

int generic_pipe_buf_confirm(pipe_inode_info*, pipe_buffer*) { return 0; }
void generic_pipe_buf_get(pipe_inode_info*, pipe_buffer* buf) { get_page(buf->page); }
void generic_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf) { put_page(buf->page); }

// Only a page the pipe alone references can be taken over; the caller gets it locked.
int generic_pipe_buf_steal(pipe_inode_info*, pipe_buffer* buf) {
  if (page_count(buf->page) != 1) return 1;
  lock_page(buf->page);
  return 0;
}

int generic_pipe_buf_nosteal(pipe_inode_info*, pipe_buffer*) { return 1; }

namespace {

// A page-cache page is usable once it is up to date; one truncated away meanwhile has no
// data to give.
int page_cache_pipe_buf_confirm(pipe_inode_info*, pipe_buffer* buf) {
  page* pg = buf->page;
  if (PageUptodate(pg)) return 0;
  lock_page(pg);
  int err = 0;
  if (!pg->mapping)
    err = -ENODATA;
  else if (!PageUptodate(pg))
    err = -EIO;
  unlock_page(pg);
  return err;
}

void page_cache_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf) {
  put_page(buf->page);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Taking a page out of its cache needs the cache's removal of a page held by two
// references only, which the page cache does not offer yet: a page still in its cache is
// refused (the caller copies instead), one that already left it is the caller's.
int page_cache_pipe_buf_steal(pipe_inode_info*, pipe_buffer* buf) {
  page* pg = buf->page;
  lock_page(pg);
  if (!pg->mapping) {
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return 0;
  }
  WARN_ON(!PageUptodate(pg));
  unlock_page(pg);
  return 1;
}

// Pinned user pages may be taken over only when the user gave them away.
int user_page_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf) {
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT)) return 1;
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

}  // namespace

const pipe_buf_operations page_cache_pipe_buf_ops = {0, page_cache_pipe_buf_confirm, page_cache_pipe_buf_release,
                                                     page_cache_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_operations user_page_pipe_buf_ops = {0, generic_pipe_buf_confirm, page_cache_pipe_buf_release,
                                                    user_page_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_operations default_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                                  generic_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_operations nosteal_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                                  generic_pipe_buf_nosteal, generic_pipe_buf_get};

// --- Queueing into a pipe -----------------------------------------------------------------

namespace {

unsigned next_slot(const pipe_inode_info* pipe) { return (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1); }
bool pipe_full(const pipe_inode_info* pipe) { return pipe->nrbufs >= pipe->buffers; }

// Takes the first slot off the ring (its operations already cleared or released).
void pipe_drop_first(pipe_inode_info* pipe) {
  pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
  pipe->nrbufs--;
}

long broken_pipe() {
  (void)send_sig(SIGPIPE, current, 0);
  return -EPIPE;
}

}  // namespace

ssize_t splice_to_pipe(pipe_inode_info* pipe, splice_pipe_desc* spd) {
  unsigned int spd_pages = static_cast<unsigned>(spd->nr_pages);
  unsigned int page_nr = 0;
  ssize_t ret = 0;
  if (!spd_pages) return 0;
  if (unlikely(!pipe->readers)) {
    ret = broken_pipe();
  } else {
    while (!pipe_full(pipe)) {
      pipe_buffer* buf = &pipe->bufs[next_slot(pipe)];
      buf->page = spd->pages[page_nr];
      buf->offset = spd->partial[page_nr].offset;
      buf->len = spd->partial[page_nr].len;
      buf->private_data = spd->partial[page_nr].private_data;
      buf->ops = spd->ops;
      buf->flags = 0;
      pipe->nrbufs++;
      page_nr++;
      ret += buf->len;
      if (!--spd->nr_pages) break;
    }
    if (!ret) ret = -EAGAIN;
  }
  while (page_nr < spd_pages) spd->spd_release(spd, page_nr++);
  return ret;
}

ssize_t add_to_pipe(pipe_inode_info* pipe, pipe_buffer* buf) {
  ssize_t ret;
  if (unlikely(!pipe->readers)) {
    ret = broken_pipe();
  } else if (pipe_full(pipe)) {
    ret = -EAGAIN;
  } else {
    pipe->bufs[next_slot(pipe)] = *buf;
    pipe->nrbufs++;
    return buf->len;
  }
  buf->ops->release(pipe, buf);
  return ret;
}

void spd_release_page(splice_pipe_desc* spd, unsigned int i) { put_page(spd->pages[i]); }

int splice_grow_spd(const pipe_inode_info* pipe, splice_pipe_desc* spd) {
  unsigned int buffers = pipe->buffers;
  spd->nr_pages_max = buffers;
  if (buffers <= SPD_INLINE_PAGES) return 0;
  spd->pages = static_cast<page**>(kmalloc_array(buffers, sizeof(page*), GFP_KERNEL));
  spd->partial = static_cast<partial_page*>(kmalloc_array(buffers, sizeof(partial_page), GFP_KERNEL));
  if (spd->pages && spd->partial) return 0;
  kfree(spd->pages);
  kfree(spd->partial);
  return -ENOMEM;
}

void splice_shrink_spd(splice_pipe_desc* spd) {
  if (spd->nr_pages_max <= SPD_INLINE_PAGES) return;
  kfree(spd->pages);
  kfree(spd->partial);
}

// --- Filling a pipe from a file -------------------------------------------------------

ssize_t generic_file_splice_read(filp* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned) {
  iov_iter to;
  iov_iter_pipe(&to, IOV_KIND_PIPE | READ, pipe, len);
  kiocb k;
  sync_kiocb_init(&k, in);
  k.pos = *ppos;
  ssize_t ret = in->fops->read_iter(&k, &to);
  if (ret > 0) {
    *ppos = k.pos;
    file_accessed(in);
  } else if (ret < 0) {
    // Whatever the read queued before it failed goes again.
    to.idx = to.start_idx;
    to.offset = 0;
    iov_iter_advance(&to, 0);
    if (ret == -EFAULT) ret = -EAGAIN;
  }
  return ret;
}

namespace {

// Files without splice_read: fresh pages from the pipe, filled by the file's vectored
// read with kernel addresses, the first piece at the position's offset in its page so
// that page boundaries stay those of the file.
ssize_t default_file_splice_read(filp* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned) {
  if (pipe_full(pipe)) return -EAGAIN;
  size_t offset = static_cast<size_t>(*ppos) & (PAGE_SIZE - 1);
  iov_iter to;
  iov_iter_pipe(&to, IOV_KIND_PIPE | READ, pipe, len + offset);
  page** pages;
  size_t start;
  ssize_t res = iov_iter_get_pages_alloc(&to, &pages, len + offset, &start);
  if (res <= 0) return -ENOMEM;
  WARN_ON(start);
  unsigned nr_pages = static_cast<unsigned>(DIV_ROUND_UP(static_cast<unsigned long>(res), PAGE_SIZE));
  size_t copied = 0;
  iovec stack_vec[SPD_INLINE_PAGES];
  iovec* vec = stack_vec;
  if (nr_pages > SPD_INLINE_PAGES) vec = static_cast<iovec*>(kmalloc_array(nr_pages, sizeof(iovec), GFP_KERNEL));
  if (unlikely(!vec)) {
    res = -ENOMEM;
  } else {
    pipe->bufs[to.idx].offset = static_cast<unsigned>(offset);
    pipe->bufs[to.idx].len -= static_cast<unsigned>(offset);
    size_t left = static_cast<size_t>(res) - offset;
    for (unsigned i = 0; i < nr_pages; i++) {
      size_t this_len = min<size_t>(left, PAGE_SIZE - offset);
      vec[i].iov_base = reinterpret_cast<void __user*>(static_cast<char*>(page_address(pages[i])) + offset);
      vec[i].iov_len = this_len;
      left -= this_len;
      offset = 0;
    }
    loff_t pos = *ppos;
    mm_segment_t old_fs = get_fs();
    set_fs(get_ds());
    res = vfs_readv(in, vec, nr_pages, &pos, 0);
    set_fs(old_fs);
    if (res > 0) {
      copied = static_cast<size_t>(res);
      *ppos += res;
    }
    if (vec != stack_vec) kfree(vec);
  }
  for (unsigned i = 0; i < nr_pages; i++) put_page(pages[i]);
  kvfree(pages);
  // What was read stays; the rest of the pages leave the ring.
  iov_iter_advance(&to, copied);
  return res;
}

long do_splice_to(filp* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned flags) {
  if (unlikely(!(in->mode & FM_READ))) return -EBADF;
  int ret = rw_verify_area(READ, in, ppos, len);
  if (unlikely(ret < 0)) return ret;
  len = min(len, MAX_RW_COUNT);
  auto splice_read = in->fops->splice_read ? in->fops->splice_read : default_file_splice_read;
  return splice_read(in, ppos, pipe, len, flags);
}

// --- Draining a pipe --------------------------------------------------------------------

// Readers took slots: writers may go on.
void wakeup_writers_if_needed(pipe_inode_info* pipe, splice_request* sd) {
  if (!sd->need_wakeup) return;
  wake_pipe_writers(pipe);
  sd->need_wakeup = false;
}

// Waits for data: 1 when there is some, 0 when no more will come (or what was done
// suffices), else an error.
int splice_from_pipe_next(pipe_inode_info* pipe, splice_request* sd) {
  if (signal_pending(current)) return -ERESTARTSYS;
  while (!pipe->nrbufs) {
    if (!pipe->writers) return 0;
    if (!pipe->waiting_writers && sd->num_spliced) return 0;
    if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    wakeup_writers_if_needed(pipe, sd);
    pipe_wait(pipe);
  }
  return 1;
}

// Hands the queued slots to the actor: 1 to go on, 0 when done, else an error.
int splice_from_pipe_feed(pipe_inode_info* pipe, splice_request* sd, splice_actor actor) {
  while (pipe->nrbufs) {
    pipe_buffer* buf = &pipe->bufs[pipe->curbuf];
    sd->len = static_cast<unsigned>(min<size_t>(buf->len, sd->total_len));
    int ret = pipe_buf_confirm(pipe, buf);
    if (unlikely(ret)) return ret == -ENODATA ? 0 : ret;
    ret = actor(pipe, buf, sd);
    if (ret <= 0) return ret;
    unsigned done = static_cast<unsigned>(ret);
    buf->offset += done;
    buf->len -= done;
    sd->num_spliced += done;
    sd->len -= done;
    sd->pos += done;
    sd->total_len -= done;
    if (!buf->len) {
      pipe_buf_release(pipe, buf);
      pipe_drop_first(pipe);
      if (pipe->files) sd->need_wakeup = true;
    }
    if (!sd->total_len) return 0;
  }
  return 1;
}

}  // namespace

ssize_t __splice_from_pipe(pipe_inode_info* pipe, splice_request* sd, splice_actor actor) {
  sd->num_spliced = 0;
  sd->need_wakeup = false;
  int ret;
  do {
    cond_resched();
    ret = splice_from_pipe_next(pipe, sd);
    if (ret > 0) ret = splice_from_pipe_feed(pipe, sd, actor);
  } while (ret > 0);
  wakeup_writers_if_needed(pipe, sd);
  return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags,
                         splice_actor actor) {
  splice_request sd{};
  sd.total_len = len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}

ssize_t iter_file_splice_write(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags) {
  splice_request sd{};
  sd.total_len = len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  unsigned nbufs = pipe->buffers;
  auto* array = static_cast<bio_vec*>(kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL));
  if (unlikely(!array)) return -ENOMEM;
  pipe_lock(pipe);
  ssize_t ret = 0;
  while (sd.total_len) {
    ret = splice_from_pipe_next(pipe, &sd);
    if (ret <= 0) break;
    if (unlikely(nbufs < pipe->buffers)) {
      // The ring grew while this slept.
      kfree(array);
      nbufs = pipe->buffers;
      array = static_cast<bio_vec*>(kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL));
      if (!array) {
        ret = -ENOMEM;
        break;
      }
    }
    // One vector entry per queued slot, in ring order, up to the wanted length.
    size_t left = sd.total_len;
    unsigned n;
    for (n = 0; left && n < pipe->nrbufs; n++) {
      pipe_buffer* buf = &pipe->bufs[(pipe->curbuf + n) & (pipe->buffers - 1)];
      size_t this_len = min<size_t>(buf->len, left);
      ret = pipe_buf_confirm(pipe, buf);
      if (unlikely(ret)) {
        if (ret == -ENODATA) ret = 0;
        goto done;
      }
      array[n].bv_page = buf->page;
      array[n].bv_len = static_cast<unsigned>(this_len);
      array[n].bv_offset = buf->offset;
      left -= this_len;
    }
    {
      iov_iter from;
      iov_iter_bvec(&from, IOV_KIND_BVEC | WRITE, array, n, sd.total_len - left);
      ret = vfs_iter_write(out, &from, &sd.pos);
    }
    if (ret <= 0) break;
    sd.num_spliced += static_cast<size_t>(ret);
    sd.total_len -= static_cast<size_t>(ret);
    *ppos = sd.pos;
    // Release the slots written whole; the partly written one moves on.
    for (size_t written = static_cast<size_t>(ret); written;) {
      pipe_buffer* buf = &pipe->bufs[pipe->curbuf];
      if (written >= buf->len) {
        written -= buf->len;
        buf->len = 0;
        pipe_buf_release(pipe, buf);
        pipe_drop_first(pipe);
        if (pipe->files) sd.need_wakeup = true;
      } else {
        buf->offset += static_cast<unsigned>(written);
        buf->len -= static_cast<unsigned>(written);
        break;
      }
    }
  }
done:
  kfree(array);
  wakeup_writers_if_needed(pipe, &sd);
  pipe_unlock(pipe);
  return sd.num_spliced ? static_cast<ssize_t>(sd.num_spliced) : ret;
}

namespace {

int write_pipe_buf(pipe_inode_info*, pipe_buffer* buf, splice_request* sd) {
  loff_t tmp = sd->pos;
  const char* data = static_cast<const char*>(kmap(buf->page));
  ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
  kunmap(buf->page);
  return static_cast<int>(ret);
}

ssize_t default_file_splice_write(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags) {
  ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
  if (ret > 0) *ppos += ret;
  return ret;
}

constexpr int MSG_MORE = 0x8000, MSG_SENDPAGE_NOTLAST = 0x20000;

int pipe_to_sendpage(pipe_inode_info* pipe, pipe_buffer* buf, splice_request* sd) {
  filp* file = sd->u.file;
  if (!file->fops->sendpage) return -EINVAL;
  loff_t pos = sd->pos;
  int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
  if (sd->len < sd->total_len && pipe->nrbufs > 1) more |= MSG_SENDPAGE_NOTLAST;
  return static_cast<int>(file->fops->sendpage(file, buf->page, static_cast<int>(buf->offset), sd->len, &pos, more));
}

long do_splice_from(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags) {
  auto splice_write = out->fops->splice_write ? out->fops->splice_write : default_file_splice_write;
  return splice_write(pipe, out, ppos, len, flags);
}

}  // namespace

ssize_t generic_splice_sendpage(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t kernel_write(filp* file, const char* buf, size_t count, loff_t pos) {
  mm_segment_t old_fs = get_fs();
  set_fs(get_ds());
  ssize_t res = vfs_write(file, reinterpret_cast<const char __user*>(buf), count, &pos);
  set_fs(old_fs);
  return res;
}

// --- Direct splices (sendfile, copy_file_range) -----------------------------------------

namespace {

void release_all(pipe_inode_info* pipe) {
  for (unsigned i = 0; i < pipe->buffers; i++) {
    pipe_buffer* buf = &pipe->bufs[i];
    if (buf->ops) pipe_buf_release(pipe, buf);
  }
}

}  // namespace

ssize_t splice_direct_to_actor(filp* in, splice_request* sd, splice_direct_actor actor) {
  // Data read from a stream into the internal pipe but not written would be lost.
  umode_t i_mode = file_inode(in)->i_mode;
  if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode))) return -EINVAL;
  pipe_inode_info* pipe = current->splice_pipe;
  if (unlikely(!pipe)) {
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    // One reader and no files: never locked, private to this task.
    pipe->readers = 1;
    current->splice_pipe = pipe;
  }
  ssize_t ret = 0;
  size_t bytes = 0;
  size_t len = sd->total_len;
  unsigned flags = sd->flags;
  bool more = sd->flags & SPLICE_F_MORE;
  // Only the input may be non-blocking: the output must take what the pipe holds.
  sd->flags &= ~SPLICE_F_NONBLOCK;
  while (len) {
    loff_t pos = sd->pos, prev_pos = pos;
    // The room of the empty pipe from the position's offset in its page.
    size_t room = min<size_t>(len, pipe->buffers * PAGE_SIZE - (static_cast<size_t>(pos) & (PAGE_SIZE - 1)));
    ret = do_splice_to(in, &pos, pipe, len, flags);
    if (unlikely(ret <= 0)) goto out_release;
    {
      size_t read_len = static_cast<size_t>(ret);
      sd->total_len = read_len;
      if (read_len < len)
        sd->flags |= SPLICE_F_MORE;
      else if (!more)
        sd->flags &= ~SPLICE_F_MORE;
      ret = actor(pipe, sd);
      if (unlikely(ret <= 0)) {
        sd->pos = prev_pos;
        goto out_release;
      }
      bytes += static_cast<size_t>(ret);
      len -= static_cast<size_t>(ret);
      sd->pos = pos;
      if (static_cast<size_t>(ret) < read_len) {
        sd->pos = prev_pos + ret;
        goto out_release;
      }
      // A short read ends the transfer: the input has nothing more for now, and a
      // caller such as cat goes on with its own loop rather than wait here.
      if (read_len < room) break;
    }
  }
done:
  pipe->nrbufs = pipe->curbuf = 0;
  file_accessed(in);
  return static_cast<ssize_t>(bytes);

out_release:
  release_all(pipe);
  if (!bytes) bytes = static_cast<size_t>(ret);
  goto done;
}

namespace {

int direct_splice_actor(pipe_inode_info* pipe, splice_request* sd) {
  return static_cast<int>(do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags));
}

}  // namespace

long do_splice_direct(filp* in, loff_t* ppos, filp* out, loff_t* opos, size_t len, unsigned flags) {
  if (unlikely(!(out->mode & FM_WRITE))) return -EBADF;
  if (unlikely(out->open_flags & O_APPEND)) return -EINVAL;
  int ret = rw_verify_area(WRITE, out, opos, len);
  if (unlikely(ret < 0)) return ret;
  splice_request sd{};
  sd.pos = *ppos;
  sd.total_len = len;
  sd.flags = flags;
  sd.u.file = out;
  sd.opos = opos;
  ssize_t res = splice_direct_to_actor(in, &sd, direct_splice_actor);
  if (res > 0) *ppos = sd.pos;
  return res;
}

// --- The system calls -------------------------------------------------------------------

namespace {

// Waits for a free slot (pipe locked).
long wait_for_space(pipe_inode_info* pipe, unsigned flags) {
  for (;;) {
    if (unlikely(!pipe->readers)) return broken_pipe();
    if (!pipe_full(pipe)) return 0;
    if (flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
}

long copy_offset_in(const loff_t __user* uoff, loff_t* off) {
  return copy_from_user(off, uoff, sizeof(loff_t)) ? -EFAULT : 0;
}

long splice_pipe_to_pipe(pipe_inode_info* ipipe, pipe_inode_info* opipe, size_t len, unsigned flags);

long do_splice(filp* in, loff_t __user* off_in, filp* out, loff_t __user* off_out, size_t len, unsigned flags) {
  pipe_inode_info* ipipe = get_pipe_info(in);
  pipe_inode_info* opipe = get_pipe_info(out);
  loff_t offset;
  long ret;
  if (ipipe && opipe) {
    if (off_in || off_out) return -ESPIPE;
    if (ipipe == opipe) return -EINVAL;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in) return -ESPIPE;
    if (off_out) {
      if (!(out->mode & FM_PWRITE)) return -EINVAL;
      if (copy_offset_in(off_out, &offset)) return -EFAULT;
    } else {
      offset = out->position;
    }
    if (unlikely(!(out->mode & FM_WRITE))) return -EBADF;
    if (unlikely(out->open_flags & O_APPEND)) return -EINVAL;
    ret = rw_verify_area(WRITE, out, &offset, len);
    if (unlikely(ret < 0)) return ret;
    file_start_write(out);
    ret = do_splice_from(ipipe, out, &offset, len, flags);
    file_end_write(out);
    if (!off_out)
      out->position = offset;
    else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
      ret = -EFAULT;
    return ret;
  }
  if (opipe) {
    if (off_out) return -ESPIPE;
    if (off_in) {
      if (!(in->mode & FM_PREAD)) return -EINVAL;
      if (copy_offset_in(off_in, &offset)) return -EFAULT;
    } else {
      offset = in->position;
    }
    pipe_lock(opipe);
    ret = wait_for_space(opipe, flags);
    if (!ret) ret = do_splice_to(in, &offset, opipe, len, flags);
    pipe_unlock(opipe);
    if (ret > 0) wake_pipe_readers(opipe);
    if (!off_in)
      in->position = offset;
    else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
      ret = -EFAULT;
    return ret;
  }
  return -EINVAL;
}

// Waits, unlocked, until the input pipe has data or no writers.
long ipipe_prep(pipe_inode_info* pipe, unsigned flags) {
  if (pipe->nrbufs) return 0;
  long ret = 0;
  pipe_lock(pipe);
  while (!pipe->nrbufs) {
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (!pipe->writers) break;
    if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
      ret = -EAGAIN;
      break;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

// Waits, unlocked, until the output pipe has room.
long opipe_prep(pipe_inode_info* pipe, unsigned flags) {
  if (!pipe_full(pipe)) return 0;
  long ret = 0;
  pipe_lock(pipe);
  while (pipe_full(pipe)) {
    if (!pipe->readers) {
      ret = broken_pipe();
      break;
    }
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  return ret;
}

void pipe_double_unlock(pipe_inode_info* a, pipe_inode_info* b) {
  pipe_unlock(a);
  pipe_unlock(b);
}

// A copy of a slot record for another pipe: one more page reference, never a gift, and
// both records marked as sharing the page.
void share_slot(pipe_inode_info* ipipe, pipe_buffer* ibuf, pipe_buffer* obuf) {
  pipe_buf_get(ipipe, ibuf);
  ibuf->flags |= PIPE_BUF_FLAG_SHARED;
  *obuf = *ibuf;
  obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
}

long splice_pipe_to_pipe(pipe_inode_info* ipipe, pipe_inode_info* opipe, size_t len, unsigned flags) {
  long ret;
  bool input_wakeup = false;
retry:
  ret = ipipe_prep(ipipe, flags);
  if (ret) return ret;
  ret = opipe_prep(opipe, flags);
  if (ret) return ret;
  pipe_double_lock(ipipe, opipe);
  do {
    if (!opipe->readers) {
      (void)send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (!ipipe->nrbufs && !ipipe->writers) break;
    if (!ipipe->nrbufs || pipe_full(opipe)) {
      if (ret) break;
      if (flags & SPLICE_F_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
      pipe_double_unlock(ipipe, opipe);
      goto retry;
    }
    pipe_buffer* ibuf = &ipipe->bufs[ipipe->curbuf];
    pipe_buffer* obuf = &opipe->bufs[next_slot(opipe)];
    if (len >= ibuf->len) {
      // The whole slot moves over.
      *obuf = *ibuf;
      ibuf->ops = nullptr;
      pipe_drop_first(ipipe);
      input_wakeup = true;
    } else {
      share_slot(ipipe, ibuf, obuf);
      obuf->len = static_cast<unsigned>(len);
      ibuf->offset += obuf->len;
      ibuf->len -= obuf->len;
    }
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
  } while (len);
  pipe_double_unlock(ipipe, opipe);
  if (ret > 0) wake_pipe_readers(opipe);
  if (input_wakeup) wake_pipe_writers(ipipe);
  return ret;
}

// tee's copy: slot records of the input into the output, the input left as it was.
long link_pipe(pipe_inode_info* ipipe, pipe_inode_info* opipe, size_t len, unsigned flags) {
  long ret = 0;
  pipe_double_lock(ipipe, opipe);
  for (unsigned i = 0; len; i++) {
    if (!opipe->readers) {
      (void)send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (i >= ipipe->nrbufs || pipe_full(opipe)) break;
    pipe_buffer* ibuf = &ipipe->bufs[(ipipe->curbuf + i) & (ipipe->buffers - 1)];
    pipe_buffer* obuf = &opipe->bufs[next_slot(opipe)];
    share_slot(ipipe, ibuf, obuf);
    if (obuf->len > len) obuf->len = static_cast<unsigned>(len);
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
  }
  // Nothing to copy while a writer sleeps in the input: it is about to add data.
  if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) ret = -EAGAIN;
  pipe_double_unlock(ipipe, opipe);
  if (ret > 0) wake_pipe_readers(opipe);
  return ret;
}

long do_tee(filp* in, filp* out, size_t len, unsigned flags) {
  pipe_inode_info* ipipe = get_pipe_info(in);
  pipe_inode_info* opipe = get_pipe_info(out);
  if (!ipipe || !opipe || ipipe == opipe) return -EINVAL;
  long ret = ipipe_prep(ipipe, flags);
  if (!ret) {
    ret = opipe_prep(opipe, flags);
    if (!ret) ret = link_pipe(ipipe, opipe, len, flags);
  }
  return ret;
}

// Pins the user memory and queues each page as a slot of its own; stops at the first
// refusal. The bytes queued, or the first error when none were.
long iter_to_pipe(iov_iter* from, pipe_inode_info* pipe, unsigned buf_flag) {
  pipe_buffer buf{};
  buf.ops = &user_page_pipe_buf_ops;
  buf.flags = buf_flag;
  long total = 0, ret = 0;
  bool failed = false;
  while (iov_iter_count(from) && !failed) {
    page* pages[SPD_INLINE_PAGES];
    size_t start;
    ssize_t copied = iov_iter_get_pages(from, pages, ~0u, SPD_INLINE_PAGES, &start);
    if (copied <= 0) {
      ret = copied;
      break;
    }
    for (unsigned n = 0; copied; n++, start = 0) {
      size_t size = min<size_t>(static_cast<size_t>(copied), PAGE_SIZE - start);
      if (!failed) {
        buf.page = pages[n];
        buf.offset = static_cast<unsigned>(start);
        buf.len = static_cast<unsigned>(size);
        ret = add_to_pipe(pipe, &buf);
        if (unlikely(ret < 0)) {
          failed = true;
        } else {
          iov_iter_advance(from, static_cast<size_t>(ret));
          total += ret;
        }
      } else {
        put_page(pages[n]);
      }
      copied -= static_cast<ssize_t>(size);
    }
  }
  return total ? total : ret;
}

int pipe_to_user(pipe_inode_info*, pipe_buffer* buf, splice_request* sd) {
  size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
  return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

long vmsplice_to_user(filp* file, const iovec __user* uiov, unsigned long nr_segs, unsigned flags) {
  pipe_inode_info* pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  iovec iovstack[UIO_FASTIOV];
  iovec* iov = iovstack;
  iov_iter iter;
  long ret = import_iovec(READ, uiov, static_cast<unsigned>(nr_segs), UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;
  splice_request sd{};
  sd.total_len = iov_iter_count(&iter);
  sd.flags = flags;
  sd.u.iter = &iter;
  ret = 0;
  if (sd.total_len) {
    pipe_lock(pipe);
    ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
    pipe_unlock(pipe);
  }
  kfree(iov);
  return ret;
}

long vmsplice_to_pipe(filp* file, const iovec __user* uiov, unsigned long nr_segs, unsigned flags) {
  pipe_inode_info* pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  unsigned buf_flag = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
  iovec iovstack[UIO_FASTIOV];
  iovec* iov = iovstack;
  iov_iter from;
  long ret = import_iovec(WRITE, uiov, static_cast<unsigned>(nr_segs), UIO_FASTIOV, &iov, &from);
  if (ret < 0) return ret;
  pipe_lock(pipe);
  ret = wait_for_space(pipe, flags);
  if (!ret) ret = iter_to_pipe(&from, pipe, buf_flag);
  pipe_unlock(pipe);
  if (ret > 0) wake_pipe_readers(pipe);
  kfree(iov);
  return ret;
}

}  // namespace

long sys_splice(int fd_in, loff_t __user* off_in, int fd_out, loff_t __user* off_out, size_t len,
                unsigned int flags) {
  if (unlikely(!len)) return 0;
  fd_guard in(__fdget(static_cast<unsigned>(fd_in)));
  if (!in || !(in->mode & FM_READ)) return -EBADF;
  fd_guard out(__fdget(static_cast<unsigned>(fd_out)));
  if (!out || !(out->mode & FM_WRITE)) return -EBADF;
  return do_splice(in.file(), off_in, out.file(), off_out, len, flags);
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) {
  if (unlikely(!len)) return 0;
  fd_guard in(__fdget(static_cast<unsigned>(fdin)));
  if (!in || !(in->mode & FM_READ)) return -EBADF;
  fd_guard out(__fdget(static_cast<unsigned>(fdout)));
  if (!out || !(out->mode & FM_WRITE)) return -EBADF;
  return do_tee(in.file(), out.file(), len, flags);
}

long sys_vmsplice(int fd, const iovec __user* iov, unsigned long nr_segs, unsigned int flags) {
  if (unlikely(nr_segs > UIO_MAXIOV)) return -EINVAL;
  if (unlikely(!nr_segs)) return 0;
  fd_guard f(__fdget(static_cast<unsigned>(fd)));
  if (!f) return -EBADF;
  if (f->mode & FM_WRITE) return vmsplice_to_pipe(f.file(), iov, nr_segs, flags);
  if (f->mode & FM_READ) return vmsplice_to_user(f.file(), iov, nr_segs, flags);
  return -EBADF;
}

}  // namespace krevo

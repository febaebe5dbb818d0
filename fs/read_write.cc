// Reading, writing and seeking: the data system calls from a descriptor to the file's
// operations, with the checks every transfer passes (access mode, the range of position
// and count, mandatory locks, the largest count, freeze protection of writes, change
// events), the seek routines file systems plug into their llseek slot, and the copy,
// clone and deduplication front ends.
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/uio.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr loff_t OFFSET_MAX = MAX_LFS_FILESIZE;

unsigned iocb_flags(const filp* f) {
  unsigned res = 0;
  if (f->open_flags & O_APPEND) res |= KIOCB_APPEND;
  if (f->open_flags & O_DIRECT) res |= KIOCB_DIRECT;
  if ((f->open_flags & O_DSYNC) || IS_SYNC_INODE(file_inode(f))) res |= KIOCB_DSYNC;
  if (f->open_flags & __O_SYNC) res |= KIOCB_SYNC;
  return res;
}

// Mandatory locking applies: the instance allows it and the mode is set-group-ID without
// group-execute.
bool mandatory_lock(const struct inode* ino) {
  return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The position after pos + count, when it stays within the signed range.
bool add_overflows(loff_t pos, u64 count) {
  return static_cast<u64>(pos) + count > static_cast<u64>(OFFSET_MAX);
}

ssize_t new_sync_read(filp* f, char __user* buf, size_t len, loff_t* ppos) {
  iovec iov = {buf, len};
  kiocb k;
  sync_kiocb_init(&k, f);
  k.pos = *ppos;
  iov_iter iter;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ssize_t ret = f->fops->read_iter(&k, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  *ppos = k.pos;
  return ret;
}

ssize_t new_sync_write(filp* f, const char __user* buf, size_t len, loff_t* ppos) {
  iovec iov = {const_cast<char __user*>(buf), len};
  kiocb k;
  sync_kiocb_init(&k, f);
  k.pos = *ppos;
  iov_iter iter;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ssize_t ret = f->fops->write_iter(&k, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (ret > 0) *ppos = k.pos;
  return ret;
}

}  // namespace

void sync_kiocb_init(kiocb* k, filp* f) {
  k->file = f;
  k->pos = 0;
  k->completion_fn = nullptr;
  k->private_data = nullptr;
  k->flags = iocb_flags(f);
}

int rw_verify_area(int read_write, filp* f, const loff_t* ppos, size_t count) {
  loff_t pos = *ppos;
  if (unlikely(static_cast<ssize_t>(count) < 0)) return -EINVAL;
  if (unlikely(pos < 0)) {
    if (!(f->mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
    // What is left below 2^64 from an unsigned position.
    if (count >= 0 - static_cast<u64>(pos)) return -EOVERFLOW;
  } else if (unlikely(add_overflows(pos, count)) && !(f->mode & FM_UNSIGNED_OFFSET)) {
    return -EINVAL;
  }
  struct inode* ino = file_inode(f);
  if (unlikely(ino->i_flctx && mandatory_lock(ino))) {
    int ret = locks_mandatory_area(f, pos, pos + static_cast<loff_t>(count) - 1,
                                   read_write == READ ? F_RDLCK : F_WRLCK);
    if (ret < 0) return ret;
  }
  return 0;
}

ssize_t __vfs_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  if (f->fops->read) return f->fops->read(f, buf, count, pos);
  if (f->fops->read_iter) return new_sync_read(f, buf, count, pos);
  return -EINVAL;
}

ssize_t __vfs_write(filp* f, const char __user* buf, size_t count, loff_t* pos) {
  if (f->fops->write) return f->fops->write(f, buf, count, pos);
  if (f->fops->write_iter) return new_sync_write(f, buf, count, pos);
  return -EINVAL;
}

ssize_t vfs_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  if (!(f->mode & FM_READ)) return -EBADF;
  if (!(f->mode & FM_CAN_READ)) return -EINVAL;
  if (unlikely(!access_ok(VERIFY_WRITE, buf, count))) return -EFAULT;
  ssize_t ret = rw_verify_area(READ, f, pos, count);
  if (ret) return ret;
  count = min(count, MAX_RW_COUNT);
  ret = __vfs_read(f, buf, count, pos);
  if (ret > 0) fsnotify_access(f);
  return ret;
}

ssize_t vfs_write(filp* f, const char __user* buf, size_t count, loff_t* pos) {
  if (!(f->mode & FM_WRITE)) return -EBADF;
  if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
  if (unlikely(!access_ok(VERIFY_READ, buf, count))) return -EFAULT;
  ssize_t ret = rw_verify_area(WRITE, f, pos, count);
  if (ret) return ret;
  count = min(count, MAX_RW_COUNT);
  file_start_write(f);
  ret = __vfs_write(f, buf, count, pos);
  if (ret > 0) fsnotify_modify(f);
  file_end_write(f);
  return ret;
}

ssize_t __kernel_write(filp* f, const char* buf, size_t count, loff_t* pos) {
  if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
  count = min(count, MAX_RW_COUNT);
  mm_segment_t old_fs = get_fs();
  set_fs(get_ds());
  ssize_t ret = __vfs_write(f, reinterpret_cast<const char __user*>(buf), count, pos);
  set_fs(old_fs);
  if (ret > 0) fsnotify_modify(f);
  return ret;
}

int kernel_read(filp* f, loff_t offset, char* addr, unsigned long count) {
  if (!f) return -EBADF;
  mm_segment_t old_fs = get_fs();
  set_fs(get_ds());
  // The pointer is a kernel address passing as a user one while the limit is lifted.
  ssize_t ret = vfs_read(f, reinterpret_cast<char __user*>(addr), count, &offset);
  set_fs(old_fs);
  return static_cast<int>(ret);
}

namespace {

// The position moves only when something was transferred.
ssize_t iter_call(filp* f, iov_iter* iter, loff_t* ppos, ssize_t (*fn)(kiocb*, iov_iter*)) {
  kiocb k;
  sync_kiocb_init(&k, f);
  k.pos = *ppos;
  ssize_t ret = fn(&k, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (ret > 0) *ppos = k.pos;
  return ret;
}

}  // namespace

ssize_t vfs_iter_read(filp* f, iov_iter* iter, loff_t* ppos) {
  if (!f->fops->read_iter) return -EINVAL;
  return iter_call(f, iter, ppos, f->fops->read_iter);
}

ssize_t vfs_iter_write(filp* f, iov_iter* iter, loff_t* ppos) {
  if (!f->fops->write_iter) return -EINVAL;
  return iter_call(f, iter, ppos, f->fops->write_iter);
}

unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = to - len;
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}

ssize_t rw_copy_check_uvector(int type, const iovec __user* uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec* fast_pointer, iovec** ret_pointer) {
  iovec* iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    void __user* buf = iov[seg].iov_base;
    ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
    if (len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && unlikely(!access_ok(buf, static_cast<size_t>(len)))) {
      ret = -EFAULT;
      goto out;
    }
    // The total stops at the largest transfer: this piece is cut, the rest emptied.
    if (static_cast<size_t>(len) > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = static_cast<ssize_t>(MAX_RW_COUNT) - ret;
      iov[seg].iov_len = static_cast<size_t>(len);
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

namespace {

// The plain read or write slot once per segment; stops at the first short transfer.
ssize_t do_loop_readv_writev(filp* f, const iovec* iov, unsigned long nr_segs, loff_t* ppos, int type,
                             unsigned flags) {
  if (flags & ~RWV_HIPRI) return -EOPNOTSUPP;
  ssize_t ret = 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    size_t len = iov[seg].iov_len;
    ssize_t nr = type == READ ? f->fops->read(f, static_cast<char __user*>(iov[seg].iov_base), len, ppos)
                              : f->fops->write(f, static_cast<const char __user*>(iov[seg].iov_base), len, ppos);
    if (nr < 0) {
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    if (static_cast<size_t>(nr) != len) break;
  }
  return ret;
}

ssize_t do_iter_readv_writev(filp* f, iov_iter* iter, loff_t* ppos, ssize_t (*fn)(kiocb*, iov_iter*),
                             unsigned flags) {
  if (flags & ~RWV_SUPPORTED) return -EOPNOTSUPP;
  unsigned extra = 0;
  if (flags & RWV_HIPRI) extra |= KIOCB_HIPRI;
  if (flags & RWV_DSYNC) extra |= KIOCB_DSYNC;
  if (flags & RWV_SYNC) extra |= KIOCB_DSYNC | KIOCB_SYNC;
  kiocb k;
  sync_kiocb_init(&k, f);
  k.flags |= extra;
  k.pos = *ppos;
  ssize_t ret = fn(&k, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  *ppos = k.pos;
  return ret;
}

ssize_t do_readv_writev(int type, filp* f, const iovec __user* uvector, unsigned long nr_segs, loff_t* pos,
                        unsigned flags) {
  iovec iovstack[UIO_FASTIOV];
  iovec* iov = iovstack;
  iov_iter iter;
  if (nr_segs > UIO_MAXIOV) return -EINVAL;
  ssize_t ret = import_iovec(type, uvector, static_cast<unsigned>(nr_segs), UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;
  size_t tot_len = iov_iter_count(&iter);
  if (tot_len) {
    ret = rw_verify_area(type, f, pos, tot_len);
    if (ret >= 0) {
      auto iter_fn = type == READ ? f->fops->read_iter : f->fops->write_iter;
      if (type != READ) file_start_write(f);
      if (iter_fn)
        ret = do_iter_readv_writev(f, &iter, pos, iter_fn, flags);
      else
        ret = do_loop_readv_writev(f, iter.iov, iter.nr_segs, pos, type, flags);
      if (type != READ) file_end_write(f);
    }
  }
  kfree(iov);
  // An empty vectored read still counts as an access; an empty write is no change.
  if (ret + (type == READ) > 0) {
    if (type == READ)
      fsnotify_access(f);
    else
      fsnotify_modify(f);
  }
  return ret;
}

}  // namespace

ssize_t vfs_readv(filp* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, int flags) {
  if (!(f->mode & FM_READ)) return -EBADF;
  if (!(f->mode & FM_CAN_READ)) return -EINVAL;
  return do_readv_writev(READ, f, vec, vlen, pos, static_cast<unsigned>(flags));
}

ssize_t vfs_writev(filp* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, int flags) {
  if (!(f->mode & FM_WRITE)) return -EBADF;
  if (!(f->mode & FM_CAN_WRITE)) return -EINVAL;
  return do_readv_writev(WRITE, f, vec, vlen, pos, static_cast<unsigned>(flags));
}

// --- Seeking --------------------------------------------------------------------------

loff_t vfs_setpos(filp* f, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !(f->mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  if (offset != f->position) {
    f->position = offset;
    f->version = 0;
  }
  return offset;
}

loff_t generic_file_llseek_size(filp* f, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR: {
      // A zero move only reports the position: a read or write in flight may be
      // moving it, and writing it back could undo that.
      if (offset == 0) return f->position;
      SpinLockGuard g(f->state_lock);
      return vfs_setpos(f, f->position + offset, maxsize);
    }
    case SEEK_DATA:
      // The whole file is data.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof)) return -ENXIO;
      break;
    case SEEK_HOLE:
      // The only hole is at the end.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof)) return -ENXIO;
      offset = eof;
      break;
  }
  return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(filp* f, loff_t offset, int whence) {
  struct inode* ino = f->mapping ? f->mapping->host : file_inode(f);
  return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, i_size_read(ino));
}

loff_t fixed_size_llseek(filp* f, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(f, offset, whence, size, size);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek(filp* f, loff_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(f, offset, whence, OFFSET_MAX, 0);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek_size(filp* f, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(f, offset, whence, size, 0);
    default:
      return -EINVAL;
  }
}

loff_t noop_llseek(filp* f, loff_t, int) { return f->position; }

loff_t no_llseek(filp*, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(filp* f, loff_t offset, int whence) {
  struct inode* ino = file_inode(f);
  inode_lock(ino);
  loff_t retval;
  switch (whence) {
    case SEEK_END:
      offset += i_size_read(ino);
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = f->position;
        goto out;
      }
      offset += f->position;
      break;
    case SEEK_DATA:
    case SEEK_HOLE: {
      loff_t size = i_size_read(ino);
      if (offset >= size) {
        retval = -ENXIO;
        goto out;
      }
      if (whence == SEEK_HOLE) offset = size;
      break;
    }
  }
  retval = -EINVAL;
  if (offset >= 0 || (f->mode & FM_UNSIGNED_OFFSET)) {
    if (offset != f->position) {
      f->position = offset;
      f->version = 0;
    }
    retval = offset;
  }
out:
  inode_unlock(ino);
  return retval;
}

loff_t vfs_llseek(filp* f, loff_t offset, int whence) {
  loff_t (*fn)(filp*, loff_t, int) = no_llseek;
  if ((f->mode & FM_SEEK) && f->fops->llseek) fn = f->fops->llseek;
  return fn(f, offset, whence);
}

// --- Copying, cloning and deduplication --------------------------------------------

namespace {

int clone_verify_area(filp* f, loff_t pos, u64 len, bool write) {
  struct inode* ino = file_inode(f);
  if (unlikely(pos < 0)) return -EINVAL;
  if (unlikely(add_overflows(pos, len))) return -EINVAL;
  if (unlikely(ino->i_flctx && mandatory_lock(ino))) {
    loff_t end = len ? pos + static_cast<loff_t>(len) - 1 : OFFSET_MAX;
    int ret = locks_mandatory_area(f, pos, end, write ? F_WRLCK : F_RDLCK);
    if (ret < 0) return ret;
  }
  return 0;
}

}  // namespace

ssize_t vfs_copy_file_range(filp* in, loff_t pos_in, filp* out, loff_t pos_out, size_t len, unsigned flags) {
  struct inode* inode_in = file_inode(in);
  struct inode* inode_out = file_inode(out);
  if (flags != 0) return -EINVAL;
  ssize_t ret = rw_verify_area(READ, in, &pos_in, len);
  if (unlikely(ret)) return ret;
  ret = rw_verify_area(WRITE, out, &pos_out, len);
  if (unlikely(ret)) return ret;
  if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE) || (out->open_flags & O_APPEND)) return -EBADF;
  if (inode_in->i_sb != inode_out->i_sb) return -EXDEV;
  if (len == 0) return 0;

  sb_start_write(inode_out->i_sb);
  // A clone shares the whole range at once; then the output's own copy; then the bytes.
  ret = -EOPNOTSUPP;
  if (in->fops->clone_file_range) {
    ret = in->fops->clone_file_range(in, pos_in, out, pos_out, len);
    if (ret == 0) {
      ret = static_cast<ssize_t>(len);
      goto done;
    }
  }
  if (out->fops->copy_file_range) {
    ret = out->fops->copy_file_range(in, pos_in, out, pos_out, len, flags);
    if (ret != -EOPNOTSUPP) goto done;
  }
  ret = do_splice_direct(in, &pos_in, out, &pos_out, min(len, MAX_RW_COUNT), 0);
done:
  if (ret > 0) {
    fsnotify_access(in);
    fsnotify_modify(out);
  }
  sb_end_write(inode_out->i_sb);
  return ret;
}

int vfs_clone_file_range(filp* in, loff_t pos_in, filp* out, loff_t pos_out, u64 len) {
  struct inode* inode_in = file_inode(in);
  struct inode* inode_out = file_inode(out);
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode)) return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode)) return -EINVAL;
  if (inode_in->i_sb != inode_out->i_sb) return -EXDEV;
  if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE) || (out->open_flags & O_APPEND)) return -EBADF;
  if (!in->fops->clone_file_range) return -EOPNOTSUPP;
  int ret = clone_verify_area(in, pos_in, len, false);
  if (ret) return ret;
  ret = clone_verify_area(out, pos_out, len, true);
  if (ret) return ret;
  if (static_cast<u64>(pos_in) + len > static_cast<u64>(i_size_read(inode_in))) return -EINVAL;
  ret = in->fops->clone_file_range(in, pos_in, out, pos_out, len);
  if (!ret) {
    fsnotify_access(in);
    fsnotify_modify(out);
  }
  return ret;
}

int vfs_dedupe_file_range(filp* f, file_dedupe_range* same) {
  struct inode* src = file_inode(f);
  bool is_admin = capable(CAP_SYS_ADMIN);
  u16 count = same->dest_count;
  loff_t off = static_cast<loff_t>(same->src_offset);
  u64 len = same->src_length;

  if (!(f->mode & FM_READ)) return -EINVAL;
  if (same->reserved1 || same->reserved2) return -EINVAL;
  if (S_ISDIR(src->i_mode)) return -EISDIR;
  if (!S_ISREG(src->i_mode)) return -EINVAL;
  int ret = clone_verify_area(f, off, len, false);
  if (ret < 0) return ret;
  if (static_cast<u64>(off) + len > static_cast<u64>(i_size_read(src))) return -EINVAL;

  for (u16 i = 0; i < count; i++) {
    same->info[i].bytes_deduped = 0;
    same->info[i].status = FILE_DEDUPE_RANGE_SAME;
  }
  for (u16 i = 0; i < count; i++) {
    file_dedupe_range_info* info = &same->info[i];
    // A descriptor is an unsigned word: anything wider names no file.
    if (static_cast<u64>(info->dest_fd) > 0xFFFFFFFFu) {
      info->status = -EBADF;
    } else {
      fd_guard dst(__fdget(static_cast<unsigned>(info->dest_fd)));
      if (!dst) {
        info->status = -EBADF;
      } else if (int err = mnt_want_write_file(dst.file()); err) {
        info->status = err;
      } else {
        filp* dst_file = dst.file();
        loff_t dst_off = static_cast<loff_t>(info->dest_offset);
        if (int e = clone_verify_area(dst_file, dst_off, len, true); e < 0) {
          info->status = e;
        } else if (info->reserved) {
          info->status = -EINVAL;
        } else if (!(is_admin || (dst_file->mode & FM_WRITE))) {
          info->status = -EINVAL;
        } else if (f->path.mnt != dst_file->path.mnt) {
          info->status = -EXDEV;
        } else if (S_ISDIR(file_inode(dst_file)->i_mode)) {
          info->status = -EISDIR;
        } else if (!dst_file->fops->dedupe_file_range) {
          info->status = -EINVAL;
        } else {
          ssize_t deduped = dst_file->fops->dedupe_file_range(f, static_cast<u64>(off), len, dst_file,
                                                              info->dest_offset);
          if (deduped == -EBADE)
            info->status = FILE_DEDUPE_RANGE_DIFFERS;
          else if (deduped < 0)
            info->status = static_cast<s32>(deduped);
          else
            info->bytes_deduped += static_cast<u64>(deduped);
        }
        mnt_drop_write_file(dst_file);
      }
    }
    if (fatal_signal_pending(current)) break;
  }
  return 0;
}

// --- The system calls --------------------------------------------------------------

namespace {

inline loff_t pos_from_words(unsigned long low, unsigned long high) {
  return static_cast<loff_t>((static_cast<u64>(high) << 32) | static_cast<u32>(low));
}

// read, write, readv and writev at the file's own position, under its position lock.
template <class Fn>
ssize_t at_file_position(unsigned fd, Fn&& fn) {
  fd_guard f(__fdget_pos(fd));
  if (!f) return -EBADF;
  loff_t pos = f->position;
  ssize_t ret = fn(f.file(), &pos);
  if (ret >= 0) f->position = pos;
  return ret;
}

// The positional calls: the given position, the file's own untouched.
template <class Fn>
ssize_t at_position(unsigned fd, loff_t pos, unsigned need, Fn&& fn) {
  if (pos < 0) return -EINVAL;
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  if (!(f->mode & need)) return -ESPIPE;
  return fn(f.file(), &pos);
}

}  // namespace

long sys_read(unsigned fd, char __user* buf, size_t count) {
  return at_file_position(fd, [&](filp* f, loff_t* pos) { return vfs_read(f, buf, count, pos); });
}

long sys_write(unsigned fd, const char __user* buf, size_t count) {
  return at_file_position(fd, [&](filp* f, loff_t* pos) { return vfs_write(f, buf, count, pos); });
}

long sys_pread64(unsigned fd, char __user* buf, size_t count, unsigned long, unsigned long pos_low,
                 unsigned long pos_high) {
  return at_position(fd, pos_from_words(pos_low, pos_high), FM_PREAD,
                     [&](filp* f, loff_t* pos) { return vfs_read(f, buf, count, pos); });
}

long sys_pwrite64(unsigned fd, const char __user* buf, size_t count, unsigned long, unsigned long pos_low,
                  unsigned long pos_high) {
  return at_position(fd, pos_from_words(pos_low, pos_high), FM_PWRITE,
                     [&](filp* f, loff_t* pos) { return vfs_write(f, buf, count, pos); });
}

long sys_readv(unsigned fd, const iovec __user* vec, unsigned long vlen) {
  return at_file_position(fd, [&](filp* f, loff_t* pos) { return vfs_readv(f, vec, vlen, pos, 0); });
}

long sys_writev(unsigned fd, const iovec __user* vec, unsigned long vlen) {
  return at_file_position(fd, [&](filp* f, loff_t* pos) { return vfs_writev(f, vec, vlen, pos, 0); });
}

long sys_preadv(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                unsigned long pos_high) {
  return at_position(fd, pos_from_words(pos_low, pos_high), FM_PREAD,
                     [&](filp* f, loff_t* pos) { return vfs_readv(f, vec, vlen, pos, 0); });
}

long sys_pwritev(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                 unsigned long pos_high) {
  return at_position(fd, pos_from_words(pos_low, pos_high), FM_PWRITE,
                     [&](filp* f, loff_t* pos) { return vfs_writev(f, vec, vlen, pos, 0); });
}

long sys_preadv2(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                 unsigned long pos_high, int flags) {
  loff_t pos = pos_from_words(pos_low, pos_high);
  if (pos == -1)
    return at_file_position(fd, [&](filp* f, loff_t* p) { return vfs_readv(f, vec, vlen, p, flags); });
  return at_position(fd, pos, FM_PREAD, [&](filp* f, loff_t* p) { return vfs_readv(f, vec, vlen, p, flags); });
}

long sys_pwritev2(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                  unsigned long pos_high, int flags) {
  loff_t pos = pos_from_words(pos_low, pos_high);
  if (pos == -1)
    return at_file_position(fd, [&](filp* f, loff_t* p) { return vfs_writev(f, vec, vlen, p, flags); });
  return at_position(fd, pos, FM_PWRITE, [&](filp* f, loff_t* p) { return vfs_writev(f, vec, vlen, p, flags); });
}

long sys_lseek(unsigned fd, long offset, unsigned whence) {
  fd_guard f(__fdget_pos(fd));
  if (!f) return -EBADF;
  if (whence > SEEK_MAX) return -EINVAL;
  loff_t res = vfs_llseek(f.file(), offset, static_cast<int>(whence));
  // The move has been made; only the 32-bit result cannot say where to.
  long retval = static_cast<long>(res);
  if (res != static_cast<loff_t>(retval)) return -EOVERFLOW;
  return retval;
}

long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low, loff_t __user* result,
                unsigned whence) {
  fd_guard f(__fdget_pos(fd));
  if (!f) return -EBADF;
  if (whence > SEEK_MAX) return -EINVAL;
  loff_t offset = vfs_llseek(f.file(), pos_from_words(offset_low, offset_high), static_cast<int>(whence));
  if (offset < 0) return static_cast<long>(offset);
  if (copy_to_user(result, &offset, sizeof offset)) return -EFAULT;
  return 0;
}

namespace {

ssize_t do_sendfile(unsigned out_fd, unsigned in_fd, loff_t* ppos, size_t count, loff_t max) {
  fd_guard in(__fdget(in_fd));
  if (!in || !(in->mode & FM_READ)) return -EBADF;
  loff_t pos;
  if (!ppos) {
    pos = in->position;
  } else {
    pos = *ppos;
    if (!(in->mode & FM_PREAD)) return -ESPIPE;
  }
  ssize_t retval = rw_verify_area(READ, in.file(), &pos, count);
  if (retval < 0) return retval;
  count = min(count, MAX_RW_COUNT);

  fd_guard out(__fdget(out_fd));
  if (!out || !(out->mode & FM_WRITE)) return -EBADF;
  struct inode* in_inode = file_inode(in.file());
  struct inode* out_inode = file_inode(out.file());
  loff_t out_pos = out->position;
  retval = rw_verify_area(WRITE, out.file(), &out_pos, count);
  if (retval < 0) return retval;

  if (!max) max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
  if (unlikely(pos + static_cast<loff_t>(count) > max)) {
    if (pos >= max) return -EOVERFLOW;
    count = static_cast<size_t>(max - pos);
  }

  file_start_write(out.file());
  retval = do_splice_direct(in.file(), &pos, out.file(), &out_pos, count, 0);
  file_end_write(out.file());
  if (retval > 0) {
    fsnotify_access(in.file());
    fsnotify_modify(out.file());
    out->position = out_pos;
    if (ppos)
      *ppos = pos;
    else
      in->position = pos;
  }
  if (pos > max) retval = -EOVERFLOW;
  return retval;
}

}  // namespace

long sys_sendfile(unsigned out_fd, unsigned in_fd, s32 __user* offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  s32 off;
  if (copy_from_user(&off, offset, sizeof off)) return -EFAULT;
  loff_t pos = off;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
  off = static_cast<s32>(pos);
  if (copy_to_user(offset, &off, sizeof off)) return -EFAULT;
  return ret;
}

long sys_sendfile64(unsigned out_fd, unsigned in_fd, loff_t __user* offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  loff_t pos;
  if (copy_from_user(&pos, offset, sizeof pos)) return -EFAULT;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
  if (copy_to_user(offset, &pos, sizeof pos)) return -EFAULT;
  return ret;
}

long sys_copy_file_range(unsigned fd_in, loff_t __user* off_in, unsigned fd_out, loff_t __user* off_out,
                         size_t len, unsigned flags) {
  fd_guard f_in(__fdget(fd_in));
  if (!f_in) return -EBADF;
  fd_guard f_out(__fdget(fd_out));
  if (!f_out) return -EBADF;
  loff_t pos_in, pos_out;
  if (off_in) {
    if (copy_from_user(&pos_in, off_in, sizeof pos_in)) return -EFAULT;
  } else {
    pos_in = f_in->position;
  }
  if (off_out) {
    if (copy_from_user(&pos_out, off_out, sizeof pos_out)) return -EFAULT;
  } else {
    pos_out = f_out->position;
  }
  ssize_t ret = vfs_copy_file_range(f_in.file(), pos_in, f_out.file(), pos_out, len, flags);
  if (ret > 0) {
    pos_in += ret;
    pos_out += ret;
    if (off_in) {
      if (copy_to_user(off_in, &pos_in, sizeof pos_in)) ret = -EFAULT;
    } else {
      f_in->position = pos_in;
    }
    if (off_out) {
      if (copy_to_user(off_out, &pos_out, sizeof pos_out)) ret = -EFAULT;
    } else {
      f_out->position = pos_out;
    }
  }
  return ret;
}

}  // namespace krevo

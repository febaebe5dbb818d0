// Directory reading: iterate_dir runs a file system's walk of a directory under the
// directory's lock, and the getdents, getdents64 and old readdir calls turn its entries
// into the o32 user records.
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/readdir.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include "asm/uaccess.h"

namespace krevo {

int iterate_dir(filp* f, readdir_context* ctx) {
  struct inode* ino = file_inode(f);
  bool shared = false;
  if (f->fops->iterate_shared) shared = true;
  else if (!f->fops->iterate) return -ENOTDIR;
  if (shared) {
    inode_lock_shared(ino);
  } else if (down_write_killable(&ino->i_rwsem)) {
    return -EINTR;
  }
  int res = -ENOENT;
  if (!IS_DEADDIR(ino)) {
    ctx->pos = f->position;
    res = shared ? f->fops->iterate_shared(f, ctx) : f->fops->iterate(f, ctx);
    f->position = ctx->pos;
    if (!(f->mode & FM_NONOTIFY)) fsnotify_access(f);
    file_accessed(f);
  }
  if (shared) inode_unlock_shared(ino);
  else inode_unlock(ino);
  return res;
}

namespace {

// The state of one getdents call around the walk's context.
template <typename Record>
struct getdents_state {
  readdir_context ctx;
  Record __user* cur;
  Record __user* previous;
  int count;
  int error;
};

// A user field's address inside a record.
template <typename Record, typename Field>
Field __user* field_at(Record __user* rec, size_t offset) {
  return reinterpret_cast<Field __user*>(reinterpret_cast<uintptr_t>(rec) + offset);
}

int filldir(readdir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned type) {
  auto* buf = reinterpret_cast<getdents_state<user_dirent>*>(ctx);
  int reclen = static_cast<int>(dirent_reclen(static_cast<unsigned>(namlen)));
  buf->error = -EINVAL;  // only used if we fail
  if (reclen > buf->count) return -EINVAL;
  if (ino >> 32) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  user_dirent __user* dirent = buf->previous;
  if (dirent) {
    if (signal_pending(current)) return -EINTR;
    if (__put_user(static_cast<u32>(offset), field_at<user_dirent, u32>(dirent, offsetof(user_dirent, d_off))))
      goto efault;
  }
  dirent = buf->cur;
  if (__put_user(static_cast<u32>(ino), field_at<user_dirent, u32>(dirent, offsetof(user_dirent, d_ino))) ||
      __put_user(static_cast<u16>(reclen), field_at<user_dirent, u16>(dirent, offsetof(user_dirent, d_reclen))) ||
      __copy_to_user(field_at<user_dirent, char>(dirent, offsetof(user_dirent, d_name)), name,
                     static_cast<size_t>(namlen)) ||
      __put_user(static_cast<char>(0),
                 field_at<user_dirent, char>(dirent, offsetof(user_dirent, d_name) + static_cast<size_t>(namlen))) ||
      __put_user(static_cast<char>(type), field_at<user_dirent, char>(dirent, static_cast<size_t>(reclen - 1))))
    goto efault;
  buf->previous = dirent;
  buf->cur = field_at<user_dirent, user_dirent>(dirent, static_cast<size_t>(reclen));
  buf->count -= reclen;
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

int filldir64(readdir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned type) {
  auto* buf = reinterpret_cast<getdents_state<user_dirent64>*>(ctx);
  int reclen = static_cast<int>(dirent64_reclen(static_cast<unsigned>(namlen)));
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  user_dirent64 __user* dirent = buf->previous;
  if (dirent) {
    if (signal_pending(current)) return -EINTR;
    if (__put_user(offset, field_at<user_dirent64, s64>(dirent, offsetof(user_dirent64, d_off)))) goto efault;
  }
  dirent = buf->cur;
  if (__put_user(ino, field_at<user_dirent64, u64>(dirent, offsetof(user_dirent64, d_ino))) ||
      __put_user(static_cast<s64>(0), field_at<user_dirent64, s64>(dirent, offsetof(user_dirent64, d_off))) ||
      __put_user(static_cast<u16>(reclen),
                 field_at<user_dirent64, u16>(dirent, offsetof(user_dirent64, d_reclen))) ||
      __put_user(static_cast<u8>(type), field_at<user_dirent64, u8>(dirent, offsetof(user_dirent64, d_type))) ||
      __copy_to_user(field_at<user_dirent64, char>(dirent, offsetof(user_dirent64, d_name)), name,
                     static_cast<size_t>(namlen)) ||
      __put_user(static_cast<char>(0), field_at<user_dirent64, char>(
                                           dirent, offsetof(user_dirent64, d_name) + static_cast<size_t>(namlen))))
    goto efault;
  buf->previous = dirent;
  buf->cur = field_at<user_dirent64, user_dirent64>(dirent, static_cast<size_t>(reclen));
  buf->count -= reclen;
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

template <typename Record, typename Off>
long do_getdents(unsigned fd, Record __user* dirent, unsigned count, filldir_t actor) {
  if (!access_ok(VERIFY_WRITE, dirent, count)) return -EFAULT;
  fd_guard f(__fdget_pos(fd));
  if (!f) return -EBADF;
  getdents_state<Record> buf{{actor, 0}, dirent, nullptr, static_cast<int>(count), 0};
  int error = iterate_dir(f.file(), &buf.ctx);
  if (error >= 0) error = buf.error;
  if (buf.previous) {
    if (__put_user(static_cast<Off>(buf.ctx.pos), field_at<Record, Off>(buf.previous, offsetof(Record, d_off))))
      error = -EFAULT;
    else
      error = static_cast<int>(count) - buf.count;
  }
  return error;
}

// The old readdir: one entry per call.
struct readdir_state {
  readdir_context ctx;
  old_user_dirent __user* dirent;
  int result;
};

int fillonedir(readdir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned) {
  auto* buf = reinterpret_cast<readdir_state*>(ctx);
  if (buf->result) return -EINVAL;
  if (ino >> 32) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result++;
  old_user_dirent __user* dirent = buf->dirent;
  size_t size = offsetof(old_user_dirent, d_name) + static_cast<size_t>(namlen) + 1;
  if (!access_ok(VERIFY_WRITE, dirent, size) ||
      __put_user(static_cast<u32>(ino), field_at<old_user_dirent, u32>(dirent, offsetof(old_user_dirent, d_ino))) ||
      __put_user(static_cast<u32>(offset),
                 field_at<old_user_dirent, u32>(dirent, offsetof(old_user_dirent, d_offset))) ||
      __put_user(static_cast<u16>(namlen),
                 field_at<old_user_dirent, u16>(dirent, offsetof(old_user_dirent, d_namlen))) ||
      __copy_to_user(field_at<old_user_dirent, char>(dirent, offsetof(old_user_dirent, d_name)), name,
                     static_cast<size_t>(namlen)) ||
      __put_user(static_cast<char>(0), field_at<old_user_dirent, char>(
                                           dirent, offsetof(old_user_dirent, d_name) + static_cast<size_t>(namlen)))) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

}  // namespace

long sys_getdents(unsigned fd, user_dirent __user* dirent, unsigned count) {
  return do_getdents<user_dirent, u32>(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned fd, user_dirent64 __user* dirent, unsigned count) {
  return do_getdents<user_dirent64, s64>(fd, dirent, count, filldir64);
}

long sys_old_readdir(unsigned fd, old_user_dirent __user* dirent, unsigned) {
  fd_guard f(__fdget_pos(fd));
  if (!f) return -EBADF;
  readdir_state buf{{fillonedir, 0}, dirent, 0};
  int error = iterate_dir(f.file(), &buf.ctx);
  if (buf.result) error = buf.result;
  return error;
}

}  // namespace krevo

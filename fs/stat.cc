// File status: an inode's attributes gathered into an inode_stat and written in the o32
// stat and stat64 records; readlink; the per-inode count of allocated bytes.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/namei.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include "asm/uaccess.h"

namespace krevo {

void generic_fillattr(struct inode* ino, inode_stat* stat) {
  stat->dev = ino->i_sb->s_dev;
  stat->ino = ino->i_ino;
  stat->mode = ino->i_mode;
  stat->nlink = ino->i_nlink;
  stat->uid = ino->i_uid;
  stat->gid = ino->i_gid;
  stat->rdev = ino->i_rdev;
  stat->size = i_size_read(ino);
  stat->atime = ino->i_atime;
  stat->mtime = ino->i_mtime;
  stat->ctime = ino->i_ctime;
  stat->blksize = 1ul << ino->i_blkbits;
  stat->blocks = ino->i_blocks;
}

int vfs_getattr_nosec(const path* p, inode_stat* stat) {
  struct inode* ino = d_backing_inode(p->dentry);
  if (ino->i_op && ino->i_op->getattr) return ino->i_op->getattr(p->mnt, p->dentry, stat);
  generic_fillattr(ino, stat);
  return 0;
}

int vfs_getattr(const path* p, inode_stat* stat) { return vfs_getattr_nosec(p, stat); }

int vfs_fstat(unsigned fd, inode_stat* stat) {
  fd_guard f(__fdget_raw(fd));
  if (!f) return -EBADF;
  return vfs_getattr(&f->path, stat);
}

int vfs_fstatat(int dfd, const char __user* name, inode_stat* stat, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) return -EINVAL;
  unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LKF_FOLLOW;
  if (flags & AT_EMPTY_PATH) lookup_flags |= LKF_EMPTY;
  return static_cast<int>(
      on_user_path(dfd, name, lookup_flags, [stat](const path* p) -> long { return vfs_getattr(p, stat); }));
}

namespace {

// The fields both records share.
template <typename Record>
void fill_common(Record& tmp, const inode_stat& st) {
  tmp.st_mode = st.mode;
  tmp.st_nlink = st.nlink;
  tmp.st_uid = from_kuid_munged(nullptr, st.uid);
  tmp.st_gid = from_kgid_munged(nullptr, st.gid);
  tmp.st_atime_sec = static_cast<u32>(st.atime.tv_sec);
  tmp.st_atime_nsec = static_cast<u32>(st.atime.tv_nsec);
  tmp.st_mtime_sec = static_cast<u32>(st.mtime.tv_sec);
  tmp.st_mtime_nsec = static_cast<u32>(st.mtime.tv_nsec);
  tmp.st_ctime_sec = static_cast<u32>(st.ctime.tv_sec);
  tmp.st_ctime_nsec = static_cast<u32>(st.ctime.tv_nsec);
  tmp.st_blksize = static_cast<u32>(st.blksize);
}

// The 144-byte record; -EOVERFLOW for what it cannot show.
long cp_old_stat(const inode_stat& st, user_stat __user* out) {
  if (!old_valid_dev(st.dev) || !old_valid_dev(st.rdev)) return -EOVERFLOW;
  if (st.size > MAX_NON_LFS) return -EOVERFLOW;
  if (st.ino >> 32) return -EOVERFLOW;
  user_stat tmp{};
  fill_common(tmp, st);
  tmp.st_dev = old_encode_dev(st.dev);
  tmp.st_ino = static_cast<u32>(st.ino);
  tmp.st_rdev = old_encode_dev(st.rdev);
  tmp.st_size = static_cast<u32>(st.size);
  tmp.st_blocks = static_cast<u32>(st.blocks);  // its low word, unchecked
  return copy_to_user(out, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long cp_new_stat64(const inode_stat& st, user_stat64 __user* out) {
  user_stat64 tmp{};
  fill_common(tmp, st);
  tmp.st_dev = new_encode_dev(st.dev);
  tmp.st_ino = st.ino;
  tmp.st_rdev = new_encode_dev(st.rdev);
  tmp.st_size = st.size;
  tmp.st_blocks = st.blocks;
  return copy_to_user(out, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

template <typename Record, long (*Copy)(const inode_stat&, Record __user*)>
long stat_then_copy(int error, const inode_stat& st, Record __user* out) {
  return error ? error : Copy(st, out);
}

}  // namespace

long sys_stat(const char __user* name, user_stat __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat, cp_old_stat>(vfs_stat(name, &st), st, buf);
}
long sys_lstat(const char __user* name, user_stat __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat, cp_old_stat>(vfs_lstat(name, &st), st, buf);
}
long sys_fstat(unsigned fd, user_stat __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat, cp_old_stat>(vfs_fstat(fd, &st), st, buf);
}
long sys_stat64(const char __user* name, user_stat64 __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat64, cp_new_stat64>(vfs_stat(name, &st), st, buf);
}
long sys_lstat64(const char __user* name, user_stat64 __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat64, cp_new_stat64>(vfs_lstat(name, &st), st, buf);
}
long sys_fstat64(unsigned long fd, user_stat64 __user* buf) {
  inode_stat st;
  return stat_then_copy<user_stat64, cp_new_stat64>(vfs_fstat(static_cast<unsigned>(fd), &st), st, buf);
}
long sys_fstatat64(int dfd, const char __user* name, user_stat64 __user* buf, int flags) {
  inode_stat st;
  return stat_then_copy<user_stat64, cp_new_stat64>(vfs_fstatat(dfd, name, &st, flags), st, buf);
}

long sys_readlinkat(int dfd, const char __user* name, char __user* buf, int bufsiz) {
  if (bufsiz <= 0) return -EINVAL;
  int empty = 0;
  return on_user_path(
      dfd, name, LKF_EMPTY,
      [&](const path* p) -> long {
        struct inode* ino = d_backing_inode(p->dentry);
        if (!d_is_symlink(p->dentry) && !(ino->i_op && ino->i_op->readlink)) return empty ? -ENOENT : -EINVAL;
        touch_atime(p);
        return vfs_readlink(p->dentry, buf, bufsiz);
      },
      &empty);
}

long sys_readlink(const char __user* name, char __user* buf, int bufsiz) {
  return sys_readlinkat(AT_FDCWD, name, buf, bufsiz);
}

// --- Allocated bytes -------------------------------------------------------------------

void __inode_add_bytes(struct inode* ino, loff_t bytes) {
  ino->i_blocks += static_cast<u64>(bytes >> 9);
  ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + (bytes & 511));
  if (ino->i_bytes >= 512) {
    ino->i_blocks++;
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - 512);
  }
}

void inode_add_bytes(struct inode* ino, loff_t bytes) {
  SpinLockGuard g(ino->i_lock);
  __inode_add_bytes(ino, bytes);
}

void __inode_sub_bytes(struct inode* ino, loff_t bytes) {
  ino->i_blocks -= static_cast<u64>(bytes >> 9);
  unsigned short rest = static_cast<unsigned short>(bytes & 511);
  if (ino->i_bytes < rest) {
    ino->i_blocks--;
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + 512);
  }
  ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - rest);
}

void inode_sub_bytes(struct inode* ino, loff_t bytes) {
  SpinLockGuard g(ino->i_lock);
  __inode_sub_bytes(ino, bytes);
}

loff_t inode_get_bytes(struct inode* ino) {
  SpinLockGuard g(ino->i_lock);
  return static_cast<loff_t>(ino->i_blocks << 9) + ino->i_bytes;
}

void inode_set_bytes(struct inode* ino, loff_t bytes) {
  ino->i_blocks = static_cast<u64>(bytes >> 9);
  ino->i_bytes = static_cast<unsigned short>(bytes & 511);
}

}  // namespace krevo

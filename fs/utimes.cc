// Setting a file's access and modification times: utime, utimes, futimesat, utimensat.
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/syscalls.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr bool nsec_valid(s32 nsec) { return nsec == UTIME_NOW || nsec == UTIME_OMIT || (nsec >= 0 && nsec <= 999999999); }

int utimes_common(const path* p, const timespec* times) {
  struct inode* ino = p->dentry->d_inode;
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  attr_change newattrs{};
  newattrs.valid = CHG_CTIME | CHG_MTIME | CHG_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.valid &= ~CHG_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.new_atime = times[0];
      newattrs.valid |= CHG_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.valid &= ~CHG_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.new_mtime = times[1];
      newattrs.valid |= CHG_MTIME_SET;
    }
    newattrs.valid |= CHG_TIMES_SET;
  } else {
    newattrs.valid |= CHG_TOUCH;
  }
  for (;;) {
    struct inode* delegated = nullptr;
    inode_lock(ino);
    error = notify_change(p->dentry, &newattrs, &delegated);
    inode_unlock(ino);
    if (!delegated) break;
    iput(delegated);  // no delegations are handed out: nothing to wait for
  }
  mnt_drop_write(p->mnt);
  return error;
}

}  // namespace

long do_utimes(int dfd, const char __user* filename, const timespec* times, int flags) {
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;
  if (!filename && dfd != AT_FDCWD) {
    if (flags & AT_SYMLINK_NOFOLLOW) return -EINVAL;
    fd_guard f(__fdget(static_cast<unsigned>(dfd)));
    if (!f) return -EBADF;
    return utimes_common(&f->path, times);
  }
  unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LKF_FOLLOW;
  return on_user_path(dfd, filename, lookup_flags, [times](const path* p) { return utimes_common(p, times); });
}

long sys_utime(const char __user* filename, const user_utimbuf __user* times) {
  timespec tv[2];
  if (times) {
    user_utimbuf t;
    if (copy_from_user(&t, times, sizeof(t))) return -EFAULT;
    tv[0] = {t.actime, 0};
    tv[1] = {t.modtime, 0};
  }
  return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

long sys_utimensat(int dfd, const char __user* filename, const timespec __user* utimes, int flags) {
  timespec tstimes[2];
  if (utimes) {
    if (copy_from_user(&tstimes, utimes, sizeof(tstimes))) return -EFAULT;
    // Nothing to do, and not even the name is looked up.
    if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_futimesat(int dfd, const char __user* filename, const timeval __user* utimes) {
  timeval times[2];
  timespec tstimes[2];
  if (utimes) {
    if (copy_from_user(&times, utimes, sizeof(times))) return -EFAULT;
    for (int i = 0; i < 2; i++) {
      if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0) return -EINVAL;
      tstimes[i] = {times[i].tv_sec, times[i].tv_usec * 1000};
    }
  }
  return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(const char __user* filename, const timeval __user* utimes) {
  return sys_futimesat(AT_FDCWD, filename, utimes);
}

}  // namespace krevo

// The ioctl system call: the commands that mean the same for every file, a few more for
// regular files, and the file's own ioctl operation for the rest.
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>

#include <krevo/uaccess.h>

namespace krevo {

namespace {

// The command numbers (the processor's ioctl encoding).
enum : unsigned {
  FIOCLEX = 0x6601,
  FIONCLEX = 0x6602,
  FIOASYNC = 0x667D,
  FIONBIO = 0x667E,
  FIONREAD_CMD = 0x467F,
};

int ioctl_fionbio(filp* f, int __user* argp) {
  int on;
  if (copy_from_user(&on, argp, sizeof on)) return -EFAULT;
  SpinLockGuard g(f->state_lock);
  if (on)
    f->open_flags |= O_NONBLOCK;
  else
    f->open_flags &= ~O_NONBLOCK;
  return 0;
}

int ioctl_fioasync(unsigned fd, filp* f, int __user* argp) {
  int on;
  if (copy_from_user(&on, argp, sizeof on)) return -EFAULT;
  unsigned flag = on ? FASYNC : 0;
  if ((flag ^ f->open_flags) & FASYNC) {
    if (!f->fops || !f->fops->fasync) return -ENOTTY;
    int error = f->fops->fasync(static_cast<int>(fd), f, on);
    return error < 0 ? error : 0;
  }
  return 0;
}

long file_ioctl(filp* f, unsigned cmd, unsigned long arg) {
  if (cmd == FIONREAD_CMD) {
    int left = static_cast<int>(i_size_read(file_inode(f)) - f->position);
    return copy_to_user(reinterpret_cast<int __user*>(arg), &left, sizeof left) ? -EFAULT : 0;
  }
  return vfs_ioctl(f, cmd, arg);
}

}  // namespace

long vfs_ioctl(filp* f, unsigned cmd, unsigned long arg) {
  if (!f->fops || !f->fops->unlocked_ioctl) return -ENOTTY;
  long error = f->fops->unlocked_ioctl(f, cmd, arg);
  return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long do_vfs_ioctl(filp* f, unsigned fd, unsigned cmd, unsigned long arg) {
  auto* argp = reinterpret_cast<int __user*>(arg);
  switch (cmd) {
    case FIOCLEX:
      set_close_on_exec(fd, true);
      return 0;
    case FIONCLEX:
      set_close_on_exec(fd, false);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(f, argp);
    case FIOASYNC:
      return ioctl_fioasync(fd, f, argp);
    default:
      return S_ISREG(file_inode(f)->i_mode) ? file_ioctl(f, cmd, arg) : vfs_ioctl(f, cmd, arg);
  }
}

long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg) {
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  return do_vfs_ioctl(f.file(), fd, cmd, arg);
}

}  // namespace krevo

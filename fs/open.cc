// Opening and closing files (interim: the close path and close call of descriptors, and
// the routines files' open operations use; opening by name comes with the path walk).
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>

namespace krevo {

int filp_close(filp* f, files_struct* owner) {
  if (!file_count(f)) {
    pr_err("VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (f->fops && f->fops->flush) retval = f->fops->flush(f, owner);
  // Directory notifications and POSIX locks of the owner go here once they exist.
  fput(f);
  return retval;
}

long sys_close(unsigned fd) {
  int retval = __close_fd(current->files, fd);
  // The descriptor is gone already: an interrupted flush must not restart the call.
  if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
               retval == -ERESTART_RESTARTBLOCK))
    retval = -EINTR;
  return retval;
}

int generic_file_open(inode* ino, filp* f) {
  if (!(f->open_flags & O_LARGEFILE) && i_size_read(ino) > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

int nonseekable_open(inode*, filp* f) {
  f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

}  // namespace krevo

// Setting access and modification times (interim: the kernel's own call with times given,
// weak so that the full utime calls replace it).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/namei.h>
#include <krevo/syscalls.h>
#include <krevo/time.h>

namespace krevo {

[[gnu::weak]] long do_utimes(int dfd, const char __user* filename, timespec* times, int flags) {
  if (!filename || !times || (flags & ~AT_SYMLINK_NOFOLLOW)) return -EINVAL;
  path p;
  unsigned lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LKF_FOLLOW;
  if (int err = user_path_at(dfd, filename, lookup, &p)) return err;
  struct inode* ino = p.dentry->d_inode;
  inode_lock(ino);
  ino->i_atime = times[0];
  ino->i_mtime = times[1];
  ino->i_ctime = current_time(ino);
  mark_inode_dirty(ino);
  inode_unlock(ino);
  path_put(&p);
  return 0;
}

}  // namespace krevo

// Copies of a lower inode's size and attributes, for file systems stacked on others.
#include <krevo/fs.h>
#include <krevo/lock_guard.h>

namespace krevo {

void fsstack_copy_inode_size(struct inode* dst, struct inode* src) {
  loff_t i_size = i_size_read(src);
  u64 i_blocks;
  {
    // The 64-bit block count is read whole under the source's lock.
    SpinLockGuard g(src->i_lock);
    i_blocks = src->i_blocks;
  }
  SpinLockGuard g(dst->i_lock);
  i_size_write(dst, i_size);
  dst->i_blocks = i_blocks;
}

void fsstack_copy_attr_all(struct inode* dst, const struct inode* src) {
  dst->i_mode = src->i_mode;
  dst->i_uid = src->i_uid;
  dst->i_gid = src->i_gid;
  dst->i_rdev = src->i_rdev;
  dst->i_atime = src->i_atime;
  dst->i_mtime = src->i_mtime;
  dst->i_ctime = src->i_ctime;
  dst->i_blkbits = src->i_blkbits;
  dst->i_flags = src->i_flags;
  set_nlink(dst, src->i_nlink);
}

}  // namespace krevo

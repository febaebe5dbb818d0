// Inode writeback (interim: dirtying records the state bits and tells the file system;
// writing an inode out calls its write operation at once; there are no flushers).
#include <krevo/fs.h>
#include <krevo/jiffies.h>
#include <krevo/lock_guard.h>

namespace krevo {

void __mark_inode_dirty(inode* ino, int flags) {
  unsigned long f = static_cast<unsigned long>(flags);
  super_block* sb = ino->i_sb;
  if ((f & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb && sb->s_op && sb->s_op->dirty_inode)
    sb->s_op->dirty_inode(ino, flags);
  // A real inode dirtying covers the times.
  if (f & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) f &= ~I_DIRTY_TIME;
  SpinLockGuard g(ino->i_lock);
  if ((f & I_DIRTY_TIME) && (ino->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))) return;
  if ((ino->i_state & f) == f) return;
  if (!(ino->i_state & (I_DIRTY | I_DIRTY_TIME))) ino->dirtied_when = jiffies;
  if (f & I_DIRTY_TIME) ino->dirtied_time_when = jiffies;
  ino->i_state |= f;
  if (f & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) ino->i_state &= ~I_DIRTY_TIME;
}

int write_inode_now(inode* ino, int) {
  {
    SpinLockGuard g(ino->i_lock);
    ino->i_state &= ~(I_DIRTY | I_DIRTY_TIME);
  }
  super_block* sb = ino->i_sb;
  if (sb && sb->s_op && sb->s_op->write_inode) return sb->s_op->write_inode(ino, nullptr);
  return 0;
}

void inode_wait_for_writeback(inode*) {}

void inode_io_list_del(inode*) {}

}  // namespace krevo

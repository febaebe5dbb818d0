// Attribute changes (interim: the privilege removal a write asks for; the other changes
// come with the attribute calls).
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fs.h>

namespace krevo {

int notify_change(dentry* d, attr_change* attr, inode**) {
  inode* ino = d->d_inode;
  unsigned valid = attr->ia_valid;
  if (valid & ATTR_KILL_PRIV) {
    int err = cap_inode_killpriv(d);
    if (err) return err;
    valid &= ~ATTR_KILL_PRIV;
  }
  if (valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) {
    umode_t mode = ino->i_mode;
    if (valid & ATTR_KILL_SUID) mode &= ~S_ISUID;
    // Set-group-ID without group execute marks mandatory locking and is kept.
    if ((valid & ATTR_KILL_SGID) && (mode & S_IXGRP)) mode &= ~S_ISGID;
    attr->ia_mode = mode;
    valid = (valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)) | ATTR_MODE;
  }
  if (!(valid & ATTR_MODE)) return 0;
  attr->ia_valid = valid;
  if (ino->i_op && ino->i_op->setattr) return ino->i_op->setattr(d, attr);
  ino->i_mode = attr->ia_mode;
  ino->i_ctime = current_time(ino);
  mark_inode_dirty(ino);
  return 0;
}

}  // namespace krevo

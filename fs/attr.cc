// Attribute changes (interim: the privilege removal a write asks for and the size change
// of a truncation; the other changes come with the attribute calls).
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
  if (!(valid & (ATTR_MODE | ATTR_SIZE))) return 0;
  attr->ia_valid = valid;
  if (ino->i_op && ino->i_op->setattr) return ino->i_op->setattr(d, attr);
  if (valid & ATTR_MODE) ino->i_mode = attr->ia_mode;
  if (valid & ATTR_SIZE) {
    if (attr->ia_size < 0 || attr->ia_size > ino->i_sb->s_maxbytes) return -EFBIG;
    i_size_write(ino, attr->ia_size);
    ino->i_mtime = current_time(ino);
  }
  ino->i_ctime = current_time(ino);
  mark_inode_dirty(ino);
  return 0;
}

int do_truncate(dentry* d, loff_t length, unsigned time_attrs, filp* f) {
  if (length < 0) return -EINVAL;
  attr_change newattrs{};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | time_attrs;
  if (f) {
    newattrs.ia_file = f;
    newattrs.ia_valid |= ATTR_FILE;
  }
  inode_lock(d->d_inode);
  int ret = notify_change(d, &newattrs, nullptr);
  inode_unlock(d->d_inode);
  return ret;
}

}  // namespace krevo

// Attribute changes: the one entry point every change of an inode's owner, group, mode,
// size or times goes through, and the checks and copy file systems' setattr operations
// are built from.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace krevo {

namespace {

// The caller may set the set-group-ID bit on a file of group gid.
bool may_keep_sgid(const struct inode* ino, kgid_t gid) {
  return in_group_p(gid) || capable_wrt_inode_uidgid(ino->i_uid, ino->i_gid, CAP_FSETID);
}

}  // namespace

int inode_newsize_ok(const struct inode* ino, loff_t offset) {
  if (ino->i_size < offset) {
    unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && offset > static_cast<loff_t>(limit)) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > ino->i_sb->s_maxbytes) return -EFBIG;
  } else if (IS_SWAPFILE(ino)) {
    return -ETXTBSY;
  }
  return 0;
}

int setattr_prepare(struct dentry* d, attr_change* attr) {
  struct inode* ino = d_inode(d);
  unsigned valid = attr->valid;
  if (valid & CHG_SIZE) {
    int error = inode_newsize_ok(ino, attr->new_size);
    if (error) return error;
  }
  if (!(valid & CHG_FORCE)) {
    bool owner = uid_eq(current_fsuid(), ino->i_uid);
    bool chown_ok = capable_wrt_inode_uidgid(ino->i_uid, ino->i_gid, CAP_CHOWN);
    if ((valid & CHG_UID) && !(owner && uid_eq(attr->new_uid, ino->i_uid)) && !chown_ok) return -EPERM;
    if ((valid & CHG_GID) && !(owner && (in_group_p(attr->new_gid) || gid_eq(attr->new_gid, ino->i_gid))) &&
        !chown_ok)
      return -EPERM;
    if (valid & CHG_MODE) {
      if (!inode_owner_or_capable(ino)) return -EPERM;
      kgid_t gid = (valid & CHG_GID) ? attr->new_gid : ino->i_gid;
      if (!may_keep_sgid(ino, gid)) attr->new_mode &= ~S_ISGID;
    }
    if ((valid & (CHG_ATIME_SET | CHG_MTIME_SET | CHG_TIMES_SET)) && !inode_owner_or_capable(ino)) return -EPERM;
  }
  if (valid & CHG_KILL_PRIV) return cap_inode_killpriv(d);
  return 0;
}

void setattr_copy(struct inode* ino, const attr_change* attr) {
  unsigned valid = attr->valid;
  unsigned gran = ino->i_sb->s_time_gran;
  if (valid & CHG_UID) ino->i_uid = attr->new_uid;
  if (valid & CHG_GID) ino->i_gid = attr->new_gid;
  if (valid & CHG_ATIME) ino->i_atime = timespec_trunc(attr->new_atime, gran);
  if (valid & CHG_MTIME) ino->i_mtime = timespec_trunc(attr->new_mtime, gran);
  if (valid & CHG_CTIME) ino->i_ctime = timespec_trunc(attr->new_ctime, gran);
  if (valid & CHG_MODE) {
    umode_t mode = attr->new_mode;
    if (!may_keep_sgid(ino, ino->i_gid)) mode &= ~S_ISGID;
    ino->i_mode = mode;
  }
}

int notify_change(struct dentry* d, attr_change* attr, struct inode** delegated) {
  struct inode* ino = d->d_inode;
  umode_t mode = ino->i_mode;
  WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));
  if ((attr->valid & (CHG_MODE | CHG_UID | CHG_GID | CHG_TIMES_SET)) && (IS_IMMUTABLE(ino) || IS_APPEND(ino)))
    return -EPERM;
  if (attr->valid & CHG_TOUCH) {
    if (IS_IMMUTABLE(ino)) return -EPERM;
    if (!inode_owner_or_capable(ino)) {
      int error = inode_permission(ino, ACC_WRITE);
      if (error) return error;
    }
  }
  if ((attr->valid & CHG_MODE) &&
      ((attr->new_mode & S_ISUID) || ((attr->new_mode & S_ISGID) && (attr->new_mode & S_IXGRP))))
    ino->i_flags &= ~S_NOSEC;

  timespec now = current_time(ino);
  attr->new_ctime = now;
  if (!(attr->valid & CHG_ATIME_SET)) attr->new_atime = now;
  if (!(attr->valid & CHG_MTIME_SET)) attr->new_mtime = now;

  if (attr->valid & CHG_KILL_PRIV) {
    int error = cap_inode_need_killpriv(d);
    if (error < 0) return error;
    if (error == 0) attr->valid &= ~CHG_KILL_PRIV;
  }
  // The set-id removals become a mode change (no caller combines them with one).
  if ((attr->valid & CHG_KILL_SUID) && (mode & S_ISUID)) {
    attr->valid |= CHG_MODE;
    attr->new_mode = mode & ~S_ISUID;
  }
  if ((attr->valid & CHG_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    if (!(attr->valid & CHG_MODE)) {
      attr->valid |= CHG_MODE;
      attr->new_mode = mode;
    }
    attr->new_mode &= ~S_ISGID;
  }
  if (!(attr->valid & ~(CHG_KILL_SUID | CHG_KILL_SGID))) return 0;

  // An id that cannot be stored or kept.
  if ((attr->valid & CHG_UID) ? !uid_valid(attr->new_uid) : !uid_valid(ino->i_uid)) return -EOVERFLOW;
  if ((attr->valid & CHG_GID) ? !gid_valid(attr->new_gid) : !gid_valid(ino->i_gid)) return -EOVERFLOW;

  // No delegations are handed out here, so there is nothing to break.
  (void)delegated;
  int error = (ino->i_op && ino->i_op->setattr) ? ino->i_op->setattr(d, attr) : simple_setattr(d, attr);
  if (!error) fsnotify_change(d, attr->valid);
  return error;
}

int do_truncate(struct dentry* d, loff_t length, unsigned extra, filp* f) {
  if (length < 0) return -EINVAL;
  attr_change newattrs{};
  newattrs.new_size = length;
  newattrs.valid = CHG_SIZE | extra;
  if (f) {
    newattrs.via_file = f;
    newattrs.valid |= CHG_FILE;
  }
  int ret = dentry_needs_remove_privs(d);
  if (ret < 0) return ret;
  if (ret) newattrs.valid |= static_cast<unsigned>(ret) | CHG_FORCE;
  inode_lock(d->d_inode);
  ret = notify_change(d, &newattrs, nullptr);
  inode_unlock(d->d_inode);
  return ret;
}

}  // namespace krevo

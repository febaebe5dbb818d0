// Inode times, ownership and privilege removal: the current time at a file system's
// granularity, the access-time policy, the modification and change times of writes, the
// set-id bits a write by the unprivileged removes, and the owner of new inodes.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/timekeeping.h>

namespace krevo {

namespace {

bool ts_equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// a later than, equal to, or earlier than b: 1, 0, -1.
int ts_compare(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// An entry standing for another real entry: its modification and change times are the
// real inode's.
void update_real_inode_times(struct dentry* d, struct inode* ino, bool rcu) {
  if (rcu) return;
  struct dentry* real = d_real(d, nullptr, 0);
  if (real == d) return;
  struct inode* ri = d_inode(real);
  if (ri != ino && (!ts_equal(ino->i_mtime, ri->i_mtime) || !ts_equal(ino->i_ctime, ri->i_ctime))) {
    ino->i_mtime = ri->i_mtime;
    ino->i_ctime = ri->i_ctime;
  }
}

// Relative access times: update when the file changed since it was last read, or once a
// day.
bool relatime_need_update(const path* p, struct inode* ino, timespec now, bool rcu) {
  if (!(p->mnt->mnt_flags & MNT_RELATIME)) return true;
  update_real_inode_times(p->dentry, ino, rcu);
  if (ts_compare(ino->i_mtime, ino->i_atime) >= 0) return true;
  if (ts_compare(ino->i_ctime, ino->i_atime) >= 0) return true;
  if (static_cast<s64>(now.tv_sec) - ino->i_atime.tv_sec >= 24 * 60 * 60) return true;
  return false;
}

int update_time(struct inode* ino, timespec* time, int flags) {
  if (ino->i_op && ino->i_op->update_time) return ino->i_op->update_time(ino, time, flags);
  return generic_update_time(ino, time, flags);
}

// Set-user-ID, or set-group-ID with group execute (without it, it marks mandatory
// locking).
bool is_sxid(umode_t mode) { return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP)); }

}  // namespace

timespec current_time(struct inode* ino) {
  timespec now = timespec64_to_timespec(current_kernel_time64());
  if (unlikely(!ino->i_sb)) {
    WARN(1, "current_time() called with uninitialized super_block in the inode");
    return now;
  }
  return timespec_trunc(now, ino->i_sb->s_time_gran);
}

bool __atime_needs_update(const path* p, struct inode* ino, bool rcu) {
  vfsmount* mnt = p->mnt;
  if (ino->i_flags & S_NOATIME) return false;
  // An id without a mapping would be written back wrong.
  if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return false;
  if (ino->i_sb->s_flags & (MS_RDONLY | MS_NOATIME)) return false;
  if ((ino->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  if (mnt->mnt_flags & MNT_NOATIME) return false;
  if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  timespec now = current_time(ino);
  if (!relatime_need_update(p, ino, now, rcu)) return false;
  return !ts_equal(ino->i_atime, now);
}

void touch_atime(const path* p) {
  vfsmount* mnt = p->mnt;
  struct inode* ino = d_inode(p->dentry);
  if (!atime_needs_update(p, ino)) return;
  if (!sb_start_write_trylock(ino->i_sb)) return;
  if (__mnt_want_write(mnt) == 0) {
    timespec now = current_time(ino);
    (void)update_time(ino, &now, S_ATIME);
    __mnt_drop_write(mnt);
  }
  sb_end_write(ino->i_sb);
}

int generic_update_time(struct inode* ino, timespec* time, int flags) {
  int iflags = static_cast<int>(I_DIRTY_TIME);
  if (flags & S_ATIME) ino->i_atime = *time;
  if (flags & S_VERSION) {
    SpinLockGuard g(ino->i_lock);
    ino->i_version++;
  }
  if (flags & S_CTIME) ino->i_ctime = *time;
  if (flags & S_MTIME) ino->i_mtime = *time;
  if (!(ino->i_sb->s_flags & MS_LAZYTIME) || (flags & S_VERSION)) iflags |= static_cast<int>(I_DIRTY_SYNC);
  __mark_inode_dirty(ino, iflags);
  return 0;
}

int file_update_time(filp* f) {
  struct inode* ino = file_inode(f);
  if (IS_NOCMTIME(ino)) return 0;
  timespec now = current_time(ino);
  int sync_it = 0;
  if (!ts_equal(ino->i_mtime, now)) sync_it = S_MTIME;
  if (!ts_equal(ino->i_ctime, now)) sync_it |= S_CTIME;
  if (ino->i_sb->s_flags & MS_I_VERSION) sync_it |= S_VERSION;
  if (!sync_it) return 0;
  // A mount that refuses writes keeps the times as they are.
  if (__mnt_want_write(f->path.mnt)) return 0;
  int ret = update_time(ino, &now, sync_it);
  __mnt_drop_write(f->path.mnt);
  return ret;
}

int should_remove_suid(struct dentry* d) {
  umode_t mode = d_inode(d)->i_mode;
  int kill = 0;
  if (unlikely(mode & S_ISUID)) kill = static_cast<int>(CHG_KILL_SUID);
  if (unlikely((mode & S_ISGID) && (mode & S_IXGRP))) kill |= static_cast<int>(CHG_KILL_SGID);
  if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode))) return kill;
  return 0;
}

int dentry_needs_remove_privs(struct dentry* d) {
  struct inode* ino = d_inode(d);
  if (ino->i_flags & S_NOSEC) return 0;
  int mask = should_remove_suid(d);
  int ret = cap_inode_need_killpriv(d);
  if (ret < 0) return ret;
  if (ret) mask |= static_cast<int>(CHG_KILL_PRIV);
  return mask;
}

int file_remove_privs(filp* f) {
  struct dentry* d = d_real(f->path.dentry, file_inode(f), 0);
  struct inode* ino = file_inode(f);
  if (ino->i_flags & S_NOSEC) return 0;
  int kill = dentry_needs_remove_privs(d);
  if (kill < 0) return kill;
  if (kill) {
    attr_change newattrs = {};
    newattrs.valid = static_cast<unsigned>(kill) | CHG_FORCE;
    int error = notify_change(d, &newattrs, nullptr);
    if (error) return error;
  }
  // Nothing left to remove: later writes need not look again.
  if (!is_sxid(ino->i_mode) && (ino->i_sb->s_flags & MS_NOSEC)) ino->i_flags |= S_NOSEC;
  return 0;
}

void inode_init_owner(struct inode* ino, const struct inode* dir, umode_t mode) {
  ino->i_uid = current_fsuid();
  if (dir && (dir->i_mode & S_ISGID)) {
    ino->i_gid = dir->i_gid;
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    ino->i_gid = current_fsgid();
  }
  ino->i_mode = mode;
}

bool inode_owner_or_capable(const struct inode* ino) {
  if (uid_eq(current_fsuid(), ino->i_uid)) return true;
  return capable(CAP_FOWNER) && uid_valid(ino->i_uid);
}

}  // namespace krevo

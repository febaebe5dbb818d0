// Opening and closing files: the open request built from a caller's flags and mode,
// binding a record to an inode and its operations, the open calls and the close path;
// and the plain path calls: truncation, fallocate, access, the directory changes of a
// task, and the mode and owner changes.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/fs_struct.h>
#include <krevo/lock_guard.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/module.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include <krevo/tty.h>

namespace krevo {

static_assert(O_TMPFILE == 0x410000 && O_SYNC == 0x4010 && O_PATH == 0x200000 && O_CLOEXEC == 0x80000);

namespace {

// What a path-only open keeps of the caller's flags.
constexpr unsigned O_PATH_FLAGS = O_DIRECTORY | O_NOFOLLOW | O_PATH;
// The acc_mode of each access mode: read, write, both, both.
constexpr int ACC_MODE[4] = {ACC_READ, ACC_WRITE, ACC_READ | ACC_WRITE, ACC_READ | ACC_WRITE};

int do_dentry_open(filp* f, struct inode* ino, int (*open)(struct inode*, filp*), const cred*) {
  f->mode = ((f->open_flags + 1) & O_ACCMODE) | (f->open_flags & FMODE_NONOTIFY_FLAG) | FM_SEEK | FM_PREAD |
            FM_PWRITE;
  path_get(&f->path);
  f->inode = ino;
  f->mapping = ino->i_mapping;
  int error = 0;
  if (unlikely(f->open_flags & O_PATH)) {
    f->mode = FM_PATH;
    f->fops = &empty_fops;
    return 0;
  }
  if ((f->mode & FM_WRITE) && !S_ISCHR(ino->i_mode) && !S_ISBLK(ino->i_mode) && !S_ISFIFO(ino->i_mode) &&
      !S_ISSOCK(ino->i_mode)) {
    error = get_write_access(ino);
    if (unlikely(error)) goto cleanup_file;
    error = __mnt_want_write(f->path.mnt);
    if (unlikely(error)) {
      put_write_access(ino);
      goto cleanup_file;
    }
    f->mode |= FM_WRITER;
  }
  if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode)) f->mode |= FM_ATOMIC_POS;
  f->fops = ino->i_fop;
  if (!f->fops || !try_module_get(f->fops->owner)) {
    WARN_ON(!f->fops);
    f->fops = nullptr;
    error = -ENODEV;
    goto cleanup_all;
  }
  // Leases would be broken here for this open (none can be taken yet).
  if (!open) open = f->fops->open;
  if (open) {
    error = open(ino, f);
    if (error) goto cleanup_all;
  }
  if ((f->mode & FM_READ) && (f->fops->read || f->fops->read_iter)) f->mode |= FM_CAN_READ;
  if ((f->mode & FM_WRITE) && (f->fops->write || f->fops->write_iter)) f->mode |= FM_CAN_WRITE;
  f->open_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->readahead, f->mapping ? f->mapping->host->i_mapping : nullptr);
  return 0;

cleanup_all:
  if (f->fops) module_put(f->fops->owner);
  if (f->mode & FM_WRITER) {
    put_write_access(ino);
    __mnt_drop_write(f->path.mnt);
  }
cleanup_file:
  path_put(&f->path);
  f->path.mnt = nullptr;
  f->path.dentry = nullptr;
  f->inode = nullptr;
  f->fops = nullptr;
  return error;
}

long do_sys_open(int dfd, const char __user* name, int flags, umode_t mode) {
  open_flags op;
  int fd = build_open_flags(flags, mode, &op);
  if (fd) return fd;
  filename* tmp = getname(name);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd >= 0) {
    filp* f = do_filp_open(dfd, tmp, &op);
    if (IS_ERR(f)) {
      put_unused_fd(static_cast<unsigned>(fd));
      fd = static_cast<int>(PTR_ERR(f));
    } else {
      fsnotify_open(f);
      fd_install(static_cast<unsigned>(fd), f);
    }
  }
  putname(tmp);
  return fd;
}

}  // namespace

int build_open_flags(int flags, umode_t mode, open_flags* op) {
  unsigned f = static_cast<unsigned>(flags);
  if (f & (O_CREAT | __O_TMPFILE)) op->mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
  else op->mode = 0;
  // Kernel callers alone may ask for no notifications; close-on-exec is the descriptor's.
  f &= ~(FMODE_NONOTIFY_FLAG | O_CLOEXEC);
  if (f & __O_SYNC) f |= O_DSYNC;
  int acc_mode = ACC_MODE[f & O_ACCMODE];
  if (f & __O_TMPFILE) {
    if ((f & O_TMPFILE_MASK) != O_TMPFILE) return -EINVAL;
    if (!(acc_mode & ACC_WRITE)) return -EINVAL;
  } else if (f & O_PATH) {
    f &= O_PATH_FLAGS;
    acc_mode = 0;
  }
  op->open_flag = static_cast<int>(f);
  if (f & O_TRUNC) acc_mode |= ACC_WRITE;
  op->acc_mode = acc_mode;
  op->intent = (f & O_PATH) ? 0 : static_cast<int>(LKF_OPEN);
  if (f & O_CREAT) {
    op->intent |= LKF_CREATE;
    if (f & O_EXCL) op->intent |= LKF_EXCL;
  }
  int lookup_flags = 0;
  if (f & O_DIRECTORY) lookup_flags |= LKF_DIRECTORY;
  if (!(f & O_NOFOLLOW)) lookup_flags |= LKF_FOLLOW;
  op->lookup_flags = lookup_flags;
  return 0;
}

int vfs_open(const path* p, filp* f, const cred* c) {
  dentry* d = d_real(p->dentry, nullptr, f->open_flags);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  f->path = *p;
  return do_dentry_open(f, d_backing_inode(d), nullptr, c);
}

int finish_open(filp* f, dentry* d, int (*open)(struct inode*, filp*), int* opened) {
  BUG_ON(*opened & FILE_OPENED);
  f->path.dentry = d;
  int error = do_dentry_open(f, d_backing_inode(d), open, current_cred());
  if (!error) *opened |= FILE_OPENED;
  return error;
}

int finish_no_open(filp* f, dentry* d) {
  f->path.dentry = d;
  return 1;
}

int open_check_o_direct(filp* f) {
  if (f->open_flags & O_DIRECT) {
    if (!f->mapping || !f->mapping->a_ops || !f->mapping->a_ops->direct_IO) return -EINVAL;
  }
  return 0;
}

filp* dentry_open(const path* p, int flags, const cred* c) {
  BUG_ON(!p->mnt);
  filp* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->open_flags = static_cast<unsigned>(flags);
  int error = vfs_open(p, f, c);
  if (!error) {
    error = open_check_o_direct(f);
    if (error) {
      fput(f);
      f = ERR_PTR<filp>(error);
    }
  } else {
    put_filp(f);
    f = ERR_PTR<filp>(error);
  }
  return f;
}

filp* file_open_name(filename* name, int flags, umode_t mode) {
  open_flags op;
  int err = build_open_flags(flags, mode, &op);
  return err ? ERR_PTR<filp>(err) : do_filp_open(AT_FDCWD, name, &op);
}

filp* filp_open(const char* filename_in, int flags, umode_t mode) {
  filename* name = getname_kernel(filename_in);
  if (IS_ERR(name)) return ERR_PTR<filp>(PTR_ERR(name));
  filp* f = file_open_name(name, flags, mode);
  putname(name);
  return f;
}

filp* file_open_root(dentry* d, vfsmount* mnt, const char* filename_in, int flags, umode_t mode) {
  open_flags op;
  int err = build_open_flags(flags, mode, &op);
  if (err) return ERR_PTR<filp>(err);
  return do_file_open_root(d, mnt, filename_in, &op);
}

filp* filp_clone_open(filp* old) {
  filp* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->open_flags = old->open_flags;
  int error = vfs_open(&old->path, f, old->opener_cred);
  if (error) {
    put_filp(f);
    return ERR_PTR<filp>(error);
  }
  return f;
}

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

long sys_open(const char __user* name, int flags, umode_t mode) {
  return do_sys_open(AT_FDCWD, name, flags, mode);
}

long sys_openat(int dfd, const char __user* name, int flags, umode_t mode) {
  return do_sys_open(dfd, name, flags, mode);
}

long sys_creat(const char __user* name, umode_t mode) {
  return sys_open(name, static_cast<int>(O_CREAT | O_WRONLY | O_TRUNC), mode);
}

long sys_close(unsigned fd) {
  int retval = __close_fd(current->files, fd);
  // The descriptor is gone already: an interrupted flush must not restart the call.
  if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
               retval == -ERESTART_RESTARTBLOCK))
    retval = -EINTR;
  return retval;
}

long sys_vhangup() {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_vhangup_self();
  return 0;
}

int generic_file_open(struct inode* ino, filp* f) {
  if (!(f->open_flags & O_LARGEFILE) && i_size_read(ino) > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

int nonseekable_open(struct inode*, filp* f) {
  f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

// --- Truncation and space allocation ---------------------------------------------------

namespace {

// The mandatory-lock check of the range a size change gives up or gains.
int locks_verify_truncate(struct inode* ino, filp* f, loff_t size) {
  if (!IS_MANDLOCK(ino) || (ino->i_mode & (S_ISGID | S_IXGRP)) != S_ISGID) return 0;
  loff_t old = i_size_read(ino);
  if (size == old) return 0;
  return size < old ? locks_mandatory_area(f, size, old - 1, F_WRLCK)
                    : locks_mandatory_area(f, old, size - 1, F_WRLCK);
}

}  // namespace

long vfs_truncate(const path* p, loff_t length) {
  struct inode* ino = p->dentry->d_inode;
  if (S_ISDIR(ino->i_mode)) return -EISDIR;
  if (!S_ISREG(ino->i_mode)) return -EINVAL;
  long error = mnt_want_write(p->mnt);
  if (error) return error;
  error = inode_permission(ino, ACC_WRITE);
  if (!error && IS_APPEND(ino)) error = -EPERM;
  if (!error) {
    error = get_write_access(ino);
    if (!error) {
      // No leases are handed out here, so none needs breaking.
      error = locks_verify_truncate(ino, nullptr, length);
      if (!error) error = do_truncate(p->dentry, length, 0, nullptr);
      put_write_access(ino);
    }
  }
  mnt_drop_write(p->mnt);
  return error;
}

namespace {

long do_sys_truncate(const char __user* name, loff_t length) {
  if (length < 0) return -EINVAL;
  return on_user_path(AT_FDCWD, name, LKF_FOLLOW, [length](const path* p) { return vfs_truncate(p, length); });
}

long do_sys_ftruncate(unsigned fd, loff_t length, bool small) {
  if (length < 0) return -EINVAL;
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  if (f->open_flags & O_LARGEFILE) small = false;
  struct inode* ino = file_inode(f.file());
  if (!S_ISREG(ino->i_mode) || !(f->mode & FM_WRITE)) return -EINVAL;
  if (small && length > MAX_NON_LFS) return -EINVAL;
  if (IS_APPEND(ino)) return -EPERM;
  sb_start_write(ino->i_sb);
  long error = locks_verify_truncate(ino, f.file(), length);
  if (!error) error = do_truncate(f->path.dentry, length, CHG_MTIME | CHG_CTIME, f.file());
  sb_end_write(ino->i_sb);
  return error;
}

loff_t join64(unsigned long low, unsigned long high) {
  return static_cast<loff_t>((static_cast<u64>(high) << 32) | static_cast<u32>(low));
}

}  // namespace

long sys_truncate(const char __user* name, long length) { return do_sys_truncate(name, length); }
long sys_ftruncate(unsigned fd, unsigned long length) {
  return do_sys_ftruncate(fd, static_cast<loff_t>(length), true);
}
long sys_truncate64(const char __user* name, unsigned long, unsigned long low, unsigned long high) {
  return do_sys_truncate(name, join64(low, high));
}
long sys_ftruncate64(unsigned fd, unsigned long, unsigned long low, unsigned long high) {
  return do_sys_ftruncate(fd, join64(low, high), false);
}

int vfs_fallocate(filp* f, int mode, loff_t offset, loff_t len) {
  struct inode* ino = file_inode(f);
  if (offset < 0 || len <= 0) return -EINVAL;
  constexpr int known =
      FA_KEEP_SIZE | FA_PUNCH_HOLE | FA_COLLAPSE_RANGE | FA_ZERO_RANGE | FA_INSERT_RANGE | FA_UNSHARE_RANGE;
  if (mode & ~known) return -EOPNOTSUPP;
  if ((mode & (FA_PUNCH_HOLE | FA_ZERO_RANGE)) == (FA_PUNCH_HOLE | FA_ZERO_RANGE)) return -EOPNOTSUPP;
  if ((mode & FA_PUNCH_HOLE) && !(mode & FA_KEEP_SIZE)) return -EOPNOTSUPP;
  if ((mode & FA_COLLAPSE_RANGE) && (mode & ~FA_COLLAPSE_RANGE)) return -EINVAL;
  if ((mode & FA_INSERT_RANGE) && (mode & ~FA_INSERT_RANGE)) return -EINVAL;
  if ((mode & FA_UNSHARE_RANGE) && (mode & ~(FA_UNSHARE_RANGE | FA_KEEP_SIZE))) return -EINVAL;
  if (!(f->mode & FM_WRITE)) return -EBADF;
  if ((mode & ~FA_KEEP_SIZE) && IS_APPEND(ino)) return -EPERM;
  if (IS_IMMUTABLE(ino)) return -EPERM;
  if (IS_SWAPFILE(ino)) return -ETXTBSY;
  if (S_ISFIFO(ino->i_mode)) return -ESPIPE;
  if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode)) return -ENODEV;
  loff_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > ino->i_sb->s_maxbytes) return -EFBIG;
  if (!f->fops->fallocate) return -EOPNOTSUPP;
  file_start_write(f);
  int ret = static_cast<int>(f->fops->fallocate(f, mode, offset, len));
  if (ret == 0) fsnotify_modify(f);
  file_end_write(f);
  return ret;
}

long sys_fallocate(int fd, int mode, unsigned long off_low, unsigned long off_high, unsigned long len_low,
                   unsigned long len_high) {
  fd_guard f(__fdget(static_cast<unsigned>(fd)));
  if (!f) return -EBADF;
  return vfs_fallocate(f.file(), mode, join64(off_low, off_high), join64(len_low, len_high));
}

namespace {

// Whether programs may not be run from the path's mount.
bool path_noexec(const path* p) {
  return (p->mnt->mnt_flags & MNT_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

}  // namespace

// --- access -----------------------------------------------------------------------------

long sys_faccessat(int dfd, const char __user* name, int mode) {
  if (mode & ~7) return -EINVAL;  // not F_OK, R_OK, W_OK or X_OK
  cred* override = prepare_creds();
  if (!override) return -ENOMEM;
  override->fsuid = override->uid;
  override->fsgid = override->gid;
  if (!(override->securebits & SECBIT_NO_SETUID_FIXUP)) {
    // Root's set-id programs answer for root; anyone else's for the real user.
    if (!uid_eq(override->uid, GLOBAL_ROOT_UID)) override->cap_effective = CAP_EMPTY_SET;
    else override->cap_effective = override->cap_permitted;
  }
  const cred* old = override_creds(override);
  long res = on_user_path(dfd, name, LKF_FOLLOW, [mode](const path* p) -> long {
    struct inode* ino = d_backing_inode(p->dentry);
    if ((mode & 1) && S_ISREG(ino->i_mode) && path_noexec(p)) return -EACCES;
    int error = inode_permission(ino, mode | ACC_ACCESS);
    if (error) return error;
    // Special files are written to their device, not to the file system.
    if ((mode & 2) && !special_file(ino->i_mode) && __mnt_is_readonly(p->mnt)) return -EROFS;
    return 0;
  });
  revert_creds(old);
  put_cred(override);
  return res;
}

long sys_access(const char __user* name, int mode) { return sys_faccessat(AT_FDCWD, name, mode); }

// --- Working directory and root ------------------------------------------------------------

namespace {

long chdir_to(const char __user* name, bool root) {
  return on_user_path(AT_FDCWD, name, LKF_FOLLOW | LKF_DIRECTORY, [root](const path* p) -> long {
    int error = inode_permission(p->dentry->d_inode, ACC_EXEC | ACC_CHDIR);
    if (error) return error;
    if (root && !capable(CAP_SYS_CHROOT)) return -EPERM;
    if (root) set_fs_root(current->fs, p);
    else set_fs_pwd(current->fs, p);
    return 0;
  });
}

}  // namespace

long sys_chdir(const char __user* name) { return chdir_to(name, false); }
long sys_chroot(const char __user* name) { return chdir_to(name, true); }

long sys_fchdir(unsigned fd) {
  fd_guard f(__fdget_raw(fd));
  if (!f) return -EBADF;
  if (!d_can_lookup(f->path.dentry)) return -ENOTDIR;
  long error = inode_permission(file_inode(f.file()), ACC_EXEC | ACC_CHDIR);
  if (!error) set_fs_pwd(current->fs, &f->path);
  return error;
}

// --- Mode and owner ------------------------------------------------------------------------

namespace {

// notify_change under the inode's lock; a delegation to break would be waited for after
// unlocking, and the change made again.
int change_locked(struct dentry* d, attr_change* attr) {
  struct inode* ino = d->d_inode;
  for (;;) {
    struct inode* delegated = nullptr;
    inode_lock(ino);
    int error = notify_change(d, attr, &delegated);
    inode_unlock(ino);
    if (!delegated) return error;
    // No delegations exist here: nothing to wait for before trying again.
    iput(delegated);
  }
}

int chmod_common(const path* p, umode_t mode) {
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  struct inode* ino = p->dentry->d_inode;
  attr_change newattrs{};
  newattrs.new_mode = static_cast<umode_t>((mode & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
  newattrs.valid = CHG_MODE | CHG_CTIME;
  error = change_locked(p->dentry, &newattrs);
  mnt_drop_write(p->mnt);
  return error;
}

int chown_common(const path* p, u32 user, u32 group) {
  struct inode* ino = p->dentry->d_inode;
  attr_change newattrs{};
  newattrs.valid = CHG_CTIME;
  if (user != static_cast<u32>(-1)) {
    newattrs.valid |= CHG_UID;
    newattrs.new_uid = make_kuid(current_user_ns(), user);
  }
  if (group != static_cast<u32>(-1)) {
    newattrs.valid |= CHG_GID;
    newattrs.new_gid = make_kgid(current_user_ns(), group);
  }
  if (!S_ISDIR(ino->i_mode)) newattrs.valid |= CHG_KILL_SUID | CHG_KILL_SGID | CHG_KILL_PRIV;
  return change_locked(p->dentry, &newattrs);
}

}  // namespace

long sys_fchmod(unsigned fd, umode_t mode) {
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  return chmod_common(&f->path, mode);
}

long sys_fchmodat(int dfd, const char __user* name, umode_t mode) {
  return on_user_path(dfd, name, LKF_FOLLOW, [mode](const path* p) { return chmod_common(p, mode); });
}

long sys_chmod(const char __user* name, umode_t mode) { return sys_fchmodat(AT_FDCWD, name, mode); }

long sys_fchownat(int dfd, const char __user* name, u32 user, u32 group, int flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LKF_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= LKF_EMPTY;
  return on_user_path(dfd, name, lookup_flags, [user, group](const path* p) -> long {
    int error = mnt_want_write(p->mnt);
    if (error) return error;
    error = chown_common(p, user, group);
    mnt_drop_write(p->mnt);
    return error;
  });
}

long sys_chown(const char __user* name, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, name, user, group, 0);
}

long sys_lchown(const char __user* name, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, name, user, group, AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(unsigned fd, u32 user, u32 group) {
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  long error = mnt_want_write_file(f.file());
  if (error) return error;
  error = chown_common(&f->path, user, group);
  mnt_drop_write_file(f.file());
  return error;
}

}  // namespace krevo

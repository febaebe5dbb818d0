// Opening and closing files: the open request built from a caller's flags and mode,
// binding a record to an inode and its operations, the open calls and the close path.
#include <krevo/cred.h>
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

int generic_file_open(struct inode* ino, filp* f) {
  if (!(f->open_flags & O_LARGEFILE) && i_size_read(ino) > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

int nonseekable_open(struct inode*, filp* f) {
  f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

// Interim attribute and directory calls of process 1 (weak: the full system calls replace
// them).
namespace {

long with_path(const char __user* name, unsigned flags, long (*fn)(const path* p, const void* arg),
               const void* arg) {
  path p;
  if (int err = user_path_at(AT_FDCWD, name, flags, &p)) return err;
  long err = fn(&p, arg);
  path_put(&p);
  return err;
}

long with_file(unsigned fd, long (*fn)(const path* p, const void* arg), const void* arg) {
  filp* f = fget(fd);
  if (!f) return -EBADF;
  long err = fn(&f->path, arg);
  fput(f);
  return err;
}

struct owner_args {
  u32 uid;
  u32 gid;
};

long set_owner(const path* p, const void* arg) {
  const auto* a = static_cast<const owner_args*>(arg);
  struct inode* ino = p->dentry->d_inode;
  inode_lock(ino);
  if (a->uid != static_cast<u32>(-1)) ino->i_uid = make_kuid(current_user_ns(), a->uid);
  if (a->gid != static_cast<u32>(-1)) ino->i_gid = make_kgid(current_user_ns(), a->gid);
  ino->i_ctime = current_time(ino);
  mark_inode_dirty(ino);
  inode_unlock(ino);
  return 0;
}

long set_mode(const path* p, const void* arg) {
  struct inode* ino = p->dentry->d_inode;
  attr_change a{};
  a.ia_valid = ATTR_MODE | ATTR_CTIME;
  a.ia_mode = static_cast<umode_t>((*static_cast<const umode_t*>(arg) & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
  inode_lock(ino);
  int err = notify_change(p->dentry, &a, nullptr);
  inode_unlock(ino);
  return err;
}

long set_place(const path* p, const void* root) {
  if (!d_can_lookup(p->dentry)) return -ENOTDIR;
  if (root)
    set_fs_root(current->fs, p);
  else
    set_fs_pwd(current->fs, p);
  return 0;
}

}  // namespace

[[gnu::weak]] long sys_chown(const char __user* filename, u32 user, u32 group) {
  owner_args a{user, group};
  return with_path(filename, LKF_FOLLOW, set_owner, &a);
}

[[gnu::weak]] long sys_lchown(const char __user* filename, u32 user, u32 group) {
  owner_args a{user, group};
  return with_path(filename, 0, set_owner, &a);
}

[[gnu::weak]] long sys_fchown(unsigned fd, u32 user, u32 group) {
  owner_args a{user, group};
  return with_file(fd, set_owner, &a);
}

[[gnu::weak]] long sys_chmod(const char __user* filename, umode_t mode) {
  return with_path(filename, LKF_FOLLOW, set_mode, &mode);
}

[[gnu::weak]] long sys_fchmod(unsigned fd, umode_t mode) { return with_file(fd, set_mode, &mode); }

[[gnu::weak]] long sys_ftruncate(unsigned fd, unsigned long length) {
  filp* f = fget(fd);
  if (!f) return -EBADF;
  long err = -EINVAL;
  if ((f->mode & FM_WRITE) && S_ISREG(file_inode(f)->i_mode))
    err = do_truncate(f->path.dentry, static_cast<loff_t>(length), ATTR_MTIME | ATTR_CTIME, f);
  fput(f);
  return err;
}

[[gnu::weak]] long sys_chdir(const char __user* filename) {
  return with_path(filename, LKF_FOLLOW | LKF_DIRECTORY, set_place, nullptr);
}

[[gnu::weak]] long sys_chroot(const char __user* filename) {
  static const int root = 1;
  return with_path(filename, LKF_FOLLOW | LKF_DIRECTORY, set_place, &root);
}

}  // namespace krevo

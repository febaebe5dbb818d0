// Path names copied in from callers, and the lookup flags of the path walk.
#pragma once
#include <krevo/compiler.h>
#include <krevo/fs.h>
#include <krevo/types.h>

namespace krevo {

// One path name taken from a caller. The header fills the start of a 4096-byte
// "names_cache" object and the name lives right after it when it fits; a longer one
// takes the whole object and the header moves to a small record of its own.
struct filename {
  const char* name;
  const char __user* uptr;
  void* aname;  // no audit records here
  int refcnt;
  char iname[];
};
static_assert(sizeof(filename) == 16, "a name of up to 4079 characters lives inline");
constexpr size_t EMBEDDED_NAME_MAX = PATH_MAX - sizeof(filename);

// The directory a relative name starts from: the working directory.
constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, AT_SYMLINK_FOLLOW = 0x400, AT_NO_AUTOMOUNT = 0x800,
              AT_EMPTY_PATH = 0x1000;

// The lookup flags.
constexpr unsigned LKF_FOLLOW = 0x0001, LKF_DIRECTORY = 0x0002, LKF_AUTOMOUNT = 0x0004, LKF_PARENT = 0x0010,
                   LKF_REVAL = 0x0020, LKF_RCU = 0x0040, LKF_NO_REVAL = 0x0080, LKF_OPEN = 0x0100,
                   LKF_CREATE = 0x0200, LKF_EXCL = 0x0400, LKF_RENAME_TARGET = 0x0800, LKF_JUMPED = 0x1000,
                   LKF_ROOT = 0x2000, LKF_EMPTY = 0x4000;

// A function and one argument word, run when what it guards is no longer needed (a link
// body, say); empty when there is nothing to do.
struct deferred_call {
  void (*fn)(void* arg);
  void* arg;
};
inline void clear_deferred_call(deferred_call* c) { c->fn = nullptr; }
inline void set_deferred_call(deferred_call* c, void (*fn)(void*), void* arg) {
  c->fn = fn;
  c->arg = arg;
}
inline void do_deferred_call(deferred_call* c) {
  if (c->fn) c->fn(c->arg);
}

// The access bits of permission checks.
constexpr int ACC_EXEC = 0x01, ACC_WRITE = 0x02, ACC_READ = 0x04, ACC_ACCESS = 0x10, ACC_OPEN = 0x20,
              ACC_CHDIR = 0x40, ACC_NOT_BLOCK = 0x80;

// 0 or an error: -EROFS (writing a regular file, directory or link on a read-only
// instance), -EPERM (writing an immutable inode), -EACCES, -ECHILD (with ACC_NOT_BLOCK),
// or the file system's own answer.
[[nodiscard]] int inode_permission(struct inode* ino, int mask);
[[nodiscard]] int __inode_permission(struct inode* ino, int mask);
[[nodiscard]] int generic_permission(struct inode* ino, int mask);
// Whether removing or renaming ino out of the sticky directory dir is forbidden.
bool __check_sticky(struct inode* dir, struct inode* ino);
inline bool check_sticky(struct inode* dir, struct inode* ino) {
  return (dir->i_mode & S_ISVTX) && __check_sticky(dir, ino);
}
// A link's body, or an error (-EINVAL for an entry that is not a link).
const char* vfs_get_link(struct dentry* d, deferred_call* done);
// Copies a body (or passes its error on) to a user buffer without a NUL: the bytes
// copied, or -EFAULT.
int readlink_copy(char __user* buf, int buflen, const char* link);
int vfs_readlink(struct dentry* d, char __user* buf, int buflen);
// The longest link body kept in a page (the rest of the page is its NUL).
constexpr loff_t MAX_LINK_BODY = PATH_MAX - 1;

// "protected_symlinks" (0 or 1).
extern int sysctl_protected_symlinks;

// The walk drivers: each consumes the name (or returns its error) and walks at most three
// times (lock-free, with references, revalidating).
[[nodiscard]] int filename_lookup(int dfd, filename* name, unsigned flags, path* p, path* root);
// The parent of the last component, which is described in *last and *type (the name
// stays alive for it: the caller releases it); or an error pointer.
filename* filename_parentat(int dfd, filename* name, unsigned flags, path* parent, hashed_name* last, int* type);
[[nodiscard]] int filename_mountpoint(int dfd, filename* name, path* p, unsigned flags);
// Whether a call that failed with err should walk its names once more, revalidating.
constexpr bool retry_estale(long err, unsigned flags) { return err == -ESTALE && !(flags & LKF_REVAL); }
// Kinds of last component.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };
// The entry's look-up in the file system, the directory locked shared meanwhile.
struct dentry* lookup_slow(const hashed_name* name, struct dentry* dir, unsigned flags);

// Mount stepping.
int follow_up(path* p);
int follow_down_one(path* p);
int follow_down(path* p);
void follow_mount(path* p);
// From a get_link operation: the walk continues at p (whose references it takes over).
void nd_jump_link(path* p);

// Whole-path look-ups: 0 with a referenced path, or the walk's error.
[[nodiscard]] int kern_path(const char* name, unsigned flags, path* p);
[[nodiscard]] int vfs_path_lookup(struct dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* p);
[[nodiscard]] int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty);
inline int user_path_at(int dfd, const char __user* name, unsigned flags, path* p) {
  return user_path_at_empty(dfd, name, flags, p, nullptr);
}
// Looks the name up and runs fn (long (const path*)) on the path, walking once more with
// revalidation when fn or the walk answers -ESTALE: fn's result or the walk's error.
template <typename Fn>
long on_user_path(int dfd, const char __user* name, unsigned flags, Fn&& fn, int* empty = nullptr) {
  for (;;) {
    path p;
    long error = user_path_at_empty(dfd, name, flags, &p, empty);
    if (error) return error;
    error = fn(static_cast<const path*>(&p));
    path_put(&p);
    if (!retry_estale(error, flags)) return error;
    flags |= LKF_REVAL;
  }
}
[[nodiscard]] int kern_path_mountpoint(int dfd, const char* name, path* p, unsigned flags);
[[nodiscard]] int user_path_mountpoint_at(int dfd, const char __user* name, unsigned flags, path* p);
// The last component's entry with its parent locked and held, or an error.
struct dentry* kern_path_locked(const char* name, path* parent);
[[nodiscard]] int path_pts(path* p);
// One name under a directory entry the caller holds (locked, or not).
struct dentry* lookup_one_len(const char* name, struct dentry* base, int len);
struct dentry* lookup_one_len_unlocked(const char* name, struct dentry* base, int len);
struct dentry* lookup_dcache(const hashed_name* name, struct dentry* dir, unsigned flags);
struct dentry* __lookup_hash(const hashed_name* name, struct dentry* base, unsigned flags);

// An open request, built from the caller's flags and mode (build_open_flags).
struct open_flags {
  int open_flag;
  umode_t mode;
  int acc_mode;
  int intent;
  int lookup_flags;
};
// The opened-state word of atomic opens.
constexpr int FILE_CREATED = 0x1, FILE_OPENED = 0x2;
// A file system's answer that what it opened went stale (the open runs again).
constexpr int EOPENSTALE = 518;

filp* do_filp_open(int dfd, filename* pathname, const open_flags* op);
filp* do_file_open_root(struct dentry* d, vfsmount* mnt, const char* name, const open_flags* op);
[[nodiscard]] int may_open(const path* p, int acc_mode, int flag);
bool may_open_dev(const path* p);
// A locked, negative entry for a new name (the parent held in *p, with write access to
// its mount), or an error; done_path_create undoes it.
struct dentry* filename_create(int dfd, filename* name, path* p, unsigned lookup_flags);
struct dentry* kern_path_create(int dfd, const char* name, path* p, unsigned lookup_flags);
struct dentry* user_path_create(int dfd, const char __user* name, path* p, unsigned lookup_flags);
void done_path_create(path* p, struct dentry* d);

// Opening (fs/open.cc).
[[nodiscard]] int build_open_flags(int flags, umode_t mode, open_flags* op);
[[nodiscard]] int vfs_open(const path* p, filp* f, const cred* c);
[[nodiscard]] int finish_open(filp* f, struct dentry* d, int (*open)(struct inode*, filp*), int* opened);
[[nodiscard]] int finish_no_open(filp* f, struct dentry* d);
[[nodiscard]] int open_check_o_direct(filp* f);
// Kernel opens: a file record or an error pointer; no descriptor.
filp* dentry_open(const path* p, int flags, const cred* c);
filp* file_open_name(filename* name, int flags, umode_t mode);
filp* filp_open(const char* name, int flags, umode_t mode);
filp* file_open_root(struct dentry* d, vfsmount* mnt, const char* name, int flags, umode_t mode);
// A second record opened on the file's path with its flags and opener credentials.
filp* filp_clone_open(filp* old);

// A copied-in name, or an error pointer: -EFAULT (unreadable), -ENAMETOOLONG (no NUL
// within 4096 bytes), -ENOENT (empty, unless LKF_EMPTY is in flags; *empty is then set),
// -ENOMEM.
filename* getname_flags(const char __user* name, unsigned flags, int* empty);
filename* getname(const char __user* name);
filename* getname_kernel(const char* name);
void putname(filename* name);

}  // namespace krevo

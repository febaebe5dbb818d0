// Open files, inodes and their page caches, and the super blocks they belong to: the
// records the virtual file system shares with every file system, and its calls on them.
#pragma once
#include <krevo/atomic.h>
#include <krevo/rbtree.h>
#include <krevo/compiler.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/genhd.h>
#include <krevo/list.h>
#include <krevo/list_bl.h>
#include <krevo/list_lru.h>
#include <krevo/llist.h>
#include <krevo/mutex.h>
#include <krevo/percpu-rwsem.h>
#include <krevo/radix-tree.h>
#include <krevo/rcupdate.h>
#include <krevo/rwsem.h>
#include <krevo/seqlock.h>
#include <krevo/shrinker.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/task_work.h>
#include <krevo/time.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>
#include <krevo/workqueue.h>

namespace krevo {

constexpr unsigned PATH_MAX = 4096;

struct vfsmount;
struct cred;
struct pid;
struct module;
struct files_struct;
struct iov_iter;
struct kiocb;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct vm_area_struct;
struct file_lock;
struct file_lock_context;
struct readdir_context;
struct posix_acl;
struct attr_change;
struct inode_stat;
struct deferred_call;
struct fiemap_extent_info;
struct cdev;
struct inode;
struct super_block;
struct filp;

// A place in the tree: a mount and an entry of its file system.
struct path {
  vfsmount* mnt;
  struct dentry* dentry;
};
inline bool path_equal(const path* a, const path* b) { return a->mnt == b->mnt && a->dentry == b->dentry; }
// Takes references on both halves; drops them.
void path_get(const path* p);
void path_put(const path* p);

// --- Open flags (the MIPS values) -------------------------------------------------------

constexpr unsigned O_ACCMODE = 3, O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;
constexpr unsigned O_APPEND = 0x8, O_DSYNC = 0x10, O_NONBLOCK = 0x80, O_CREAT = 0x100, O_TRUNC = 0x200,
                   O_EXCL = 0x400, O_NOCTTY = 0x800, FASYNC = 0x1000, O_LARGEFILE = 0x2000, __O_SYNC = 0x4000,
                   O_SYNC = __O_SYNC | O_DSYNC, O_DIRECT = 0x8000, O_DIRECTORY = 0x10000, O_NOFOLLOW = 0x20000,
                   O_NOATIME = 0x40000, O_CLOEXEC = 0x80000, O_PATH = 0x200000, __O_TMPFILE = 0x400000,
                   O_TMPFILE = __O_TMPFILE | O_DIRECTORY, O_TMPFILE_MASK = __O_TMPFILE | O_DIRECTORY | O_CREAT,
                   FMODE_NONOTIFY_FLAG = 0x4000000;

// --- Open files ---------------------------------------------------------------------------

// The file mode bits (filp::mode).
constexpr unsigned FM_READ = 0x1, FM_WRITE = 0x2, FM_SEEK = 0x4, FM_PREAD = 0x8, FM_PWRITE = 0x10,
                   FM_NDELAY = 0x40, FM_EXCL = 0x80, FM_WRITE_IOCTL = 0x100, FM_RANDOM = 0x1000,
                   FM_UNSIGNED_OFFSET = 0x2000, FM_PATH = 0x4000, FM_ATOMIC_POS = 0x8000, FM_WRITER = 0x10000,
                   FM_CAN_READ = 0x20000, FM_CAN_WRITE = 0x40000, FM_NONOTIFY = 0x4000000;
static_assert(FM_NONOTIFY == FMODE_NONOTIFY_FLAG, "the no-notify bit is the same in both words");

// Who receives SIGIO and SIGURG for a file.
struct fasync_owner {
  rwlock_t lock;
  ::krevo::pid* pid;  // referenced
  int pid_type;
  kuid_t uid, euid;  // the setter's real and effective user ids
  int signum;
};

// One file on a source's list of files that asked for signal-driven I/O. Lists change
// under fasync_lock and the file's state_lock; kill_fasync walks them under RCU, and an
// entry goes one grace period after its removal.
constexpr int FASYNC_MAGIC = 0x4601;
struct fasync_struct {
  spinlock_t fa_lock;  // guards fa_fd and fa_file against a concurrent removal
  int magic;
  int fa_fd;
  fasync_struct* fa_next;
  struct filp* fa_file;  // null once the entry is being removed
  rcu_head fa_rcu;
};

// The reasons a source gives kill_fasync (the code of the signal information).
constexpr int POLL_IN = 0x20001, POLL_OUT = 0x20002, POLL_MSG = 0x20003, POLL_ERR = 0x20004,
              POLL_PRI = 0x20005, POLL_HUP = 0x20006;

// The standard body of a file's fasync operation: adds (on) or removes the file's entry
// on the list; 1 when the list changed, 0 when not, or -ENOMEM.
int fasync_helper(int fd, struct filp* file, int on, fasync_struct** fapp);
// Signals every file on the list (SIGURG only those with a signal chosen).
void kill_fasync(fasync_struct** fp, int sig, int band);
// Makes the "fasync_cache" (a start-up call).
int fcntl_init();
// Who gets a file's signals: a process (positive) or process group (negative) number of
// the caller's name space; pid records with their kind (PIDTYPE_PID, PIDTYPE_PGID, or
// PIDTYPE_MAX for one thread).
void f_setown(struct filp* file, unsigned long arg, int force);
void __f_setown(struct filp* file, ::krevo::pid* pid, int type, int force);
void f_delown(struct filp* file);
int f_getown(struct filp* file);
// 1 when the file has an owner (who was sent the signal), else 0.
int send_sigurg(fasync_owner* fown);
long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);
long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg);

// The read-ahead window of an open file.
struct file_ra_state {
  unsigned long start;
  unsigned size;
  unsigned async_size;
  unsigned ra_pages;  // the window's largest size
  unsigned mmap_miss;
  loff_t prev_pos;    // -1: unknown
};

struct address_space;

// One open file. The first two words are shared storage used only after the last
// reference went: the delayed-release link, the task-work entry and the grace-period
// free's head.
struct filp {
  union {
    llist_node fput_link;
    callback_head fput_work;
    rcu_head rcu;
  } release_link;
  ::krevo::path path;           // where it was opened (referenced)
  ::krevo::inode* inode;        // path's inode, cached at open
  const struct file_operations* fops;
  spinlock_t state_lock;        // open_flags and the epoll links
  Atomic<long> refcount;
  unsigned open_flags;          // O_*
  unsigned mode;                // FM_*
  ::krevo::mutex f_pos_lock;    // serialises position updates of a shared file
  loff_t position;
  fasync_owner signal_owner;
  const cred* opener_cred;      // referenced
  file_ra_state readahead;
  u64 version;                  // reset by any seek that moves the position
  void* private_data;           // the file's own operations' (the record's "private")
  list_head epoll_links;
  list_head epoll_loop_link;
  address_space* mapping;
};
static_assert(__builtin_offsetof(filp, release_link) == 0 && sizeof(filp::release_link) == 8);

inline struct inode* file_inode(const filp* f) { return f->inode; }
inline struct dentry* file_dentry(const filp* f) { return f->path.dentry; }

// Operations of an open file, in their table order after the owner.
struct file_operations {
  module* owner = nullptr;
  loff_t (*llseek)(filp* f, loff_t offset, int whence) = nullptr;
  ssize_t (*read)(filp* f, char __user* buf, size_t count, loff_t* pos) = nullptr;
  ssize_t (*write)(filp* f, const char __user* buf, size_t count, loff_t* pos) = nullptr;
  ssize_t (*read_iter)(kiocb* iocb, iov_iter* to) = nullptr;
  ssize_t (*write_iter)(kiocb* iocb, iov_iter* from) = nullptr;
  int (*iterate)(filp* f, readdir_context* ctx) = nullptr;
  int (*iterate_shared)(filp* f, readdir_context* ctx) = nullptr;
  unsigned (*poll)(filp* f, poll_table_struct* wait) = nullptr;
  long (*unlocked_ioctl)(filp* f, unsigned cmd, unsigned long arg) = nullptr;
  long (*compat_ioctl)(filp* f, unsigned cmd, unsigned long arg) = nullptr;
  int (*mmap)(filp* f, vm_area_struct* vma) = nullptr;
  int (*open)(struct inode* ino, filp* f) = nullptr;
  int (*flush)(filp* f, files_struct* owner) = nullptr;
  int (*release)(struct inode* ino, filp* f) = nullptr;
  int (*fsync)(filp* f, loff_t start, loff_t end, int datasync) = nullptr;
  int (*fasync)(int fd, filp* f, int on) = nullptr;
  int (*lock)(filp* f, int cmd, file_lock* fl) = nullptr;
  ssize_t (*sendpage)(filp* f, page* pg, int offset, size_t size, loff_t* pos, int more) = nullptr;
  unsigned long (*get_unmapped_area)(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) = nullptr;
  int (*check_flags)(int flags) = nullptr;
  int (*flock)(filp* f, int cmd, file_lock* fl) = nullptr;
  ssize_t (*splice_write)(pipe_inode_info* pipe, filp* out, loff_t* pos, size_t len, unsigned flags) = nullptr;
  ssize_t (*splice_read)(filp* in, loff_t* pos, pipe_inode_info* pipe, size_t len, unsigned flags) = nullptr;
  int (*setlease)(filp* f, long arg, file_lock** lease, void** priv) = nullptr;
  long (*fallocate)(filp* f, int mode, loff_t offset, loff_t len) = nullptr;
  void (*show_fdinfo)(seq_file* m, filp* f) = nullptr;
  ssize_t (*copy_file_range)(filp* in, loff_t pos_in, filp* out, loff_t pos_out, size_t len, unsigned flags) = nullptr;
  int (*clone_file_range)(filp* in, loff_t pos_in, filp* out, loff_t pos_out, u64 len) = nullptr;
  ssize_t (*dedupe_file_range)(filp* src, u64 loff, u64 len, filp* dst, u64 dst_loff) = nullptr;
};
static_assert(sizeof(file_operations) == 30 * sizeof(void*));

// Every slot empty, no owner: the operations of path-only files.
extern const file_operations empty_fops;

// The open-file limit ("file-max") and counts, as /proc/sys/fs/file-nr shows them.
struct files_stat_struct {
  unsigned long nr_files;       // records in use
  unsigned long nr_free_files;  // always 0
  unsigned long max_files;
};
extern files_stat_struct files_stat;

// A zeroed record with one reference and the caller's credentials; -ENFILE at the limit
// (unless CAP_SYS_ADMIN), -ENOMEM.
filp* get_empty_filp();
// A record over path (whose references move into it) with the given mode and operations.
filp* alloc_file(const path* p, unsigned mode, const file_operations* fops);
// Drops a reference; the last one defers the final release (task work on the way back
// to user mode, else the delayed list's work item one jiffy later). Any context.
void fput(filp* f);
// The same with the final release at once: kernel threads only.
void __fput_sync(filp* f);
// Drops a reference of a record that was never opened (no release work).
void put_filp(filp* f);
// Runs the delayed releases now.
void flush_delayed_fput();
inline filp* get_file(filp* f) {
  f->refcount.fetch_add(1, mo::relaxed);
  return f;
}
inline long file_count(const filp* f) { return f->refcount.load(mo::relaxed); }
unsigned long get_max_files();
void files_init();
void files_maxfiles_init();

// Closing a descriptor's file: the flush operation, then fput; the flush result.
int filp_close(filp* f, files_struct* owner);

// --- Synchronous I/O control blocks -----------------------------------------------------

constexpr unsigned KIOCB_APPEND = 0x2, KIOCB_DIRECT = 0x4, KIOCB_HIPRI = 0x8, KIOCB_DSYNC = 0x10,
                   KIOCB_SYNC = 0x20;
// The vectored calls' flags (preadv2, pwritev2).
constexpr unsigned RWV_HIPRI = 1, RWV_DSYNC = 2, RWV_SYNC = 4, RWV_SUPPORTED = RWV_HIPRI | RWV_DSYNC | RWV_SYNC;

struct kiocb {
  filp* file;
  loff_t pos;
  void (*completion_fn)(kiocb* iocb, long ret, long ret2);  // null: synchronous
  void* private_data;
  unsigned flags;  // KIOCB_*
};
// A synchronous control block at the file's flags.
void sync_kiocb_init(kiocb* kiocb, filp* f);
inline bool is_sync_kiocb(const kiocb* k) { return !k->completion_fn; }

// --- The page cache of an inode --------------------------------------------------------

struct writeback_control;

struct address_operations {
  int (*writepage)(page* pg, writeback_control* wbc) = nullptr;
  // Starts reading a locked page; the page is unlocked when the read ends (0, an error, or
  // AOP_TRUNCATED_PAGE when the page was truncated meanwhile and has been unlocked).
  int (*readpage)(filp* f, page* pg) = nullptr;
  int (*writepages)(address_space* mapping, writeback_control* wbc) = nullptr;
  int (*set_page_dirty)(page* pg) = nullptr;
  // Reads nr_pages new pages of a list (linked through lru, not yet in the cache).
  int (*readpages)(filp* f, address_space* mapping, list_head* pages, unsigned nr_pages) = nullptr;
  int (*write_begin)(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                     page** pagep, void** fsdata) = nullptr;
  int (*write_end)(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   page* pg, void* fsdata) = nullptr;
  unsigned long (*bmap)(address_space* mapping, unsigned long block) = nullptr;
  void (*invalidatepage)(page* pg, unsigned offset, unsigned length) = nullptr;
  int (*releasepage)(page* pg, gfp_t gfp) = nullptr;
  void (*freepage)(page* pg) = nullptr;
  long (*direct_IO)(kiocb* iocb, struct iov_iter* iter) = nullptr;  // O_DIRECT transfers
  int (*launder_page)(page* pg) = nullptr;
  int (*is_partially_uptodate)(page* pg, unsigned long from, unsigned long count) = nullptr;
  int (*error_remove_page)(address_space* mapping, page* pg) = nullptr;
};
// A read-page result: the page was truncated meanwhile and is unlocked; look it up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
// Write-begin flags: the copy into the page cannot fault.
constexpr unsigned AOP_FLAG_UNINTERRUPTIBLE = 0x1, AOP_FLAG_NOFS = 0x4;

// An inode's page cache (the page tree and its pages come with the page cache).
struct address_space {
  struct inode* host;
  radix_tree_root page_tree;  // index -> page or shadow entry; node allocation flags
  spinlock_t tree_lock;
  Atomic<int> i_mmap_writable;  // shared writable mappings
  rb_root i_mmap;        // the interval tree of the areas that map it
  rw_semaphore i_mmap_rwsem;
  unsigned long nrpages;
  unsigned long nrexceptional;
  unsigned long writeback_index;
  const address_operations* a_ops;
  unsigned long flags;   // recorded write errors, exiting
  spinlock_t private_lock;
  gfp_t gfp_mask;        // page allocations
  list_head private_list;
  void* private_data;
};
constexpr unsigned long AS_EIO = 0, AS_ENOSPC = 1, AS_UNEVICTABLE = 3, AS_EXITING = 4;  // flag bits

// --- Inodes ---------------------------------------------------------------------------

// The state word (inode::i_state).
constexpr unsigned long I_DIRTY_SYNC = 0x1, I_DIRTY_DATASYNC = 0x2, I_DIRTY_PAGES = 0x4, I_NEW = 0x8,
                        I_WILL_FREE = 0x10, I_FREEING = 0x20, I_CLEAR = 0x40, I_SYNC = 0x80,
                        I_REFERENCED = 0x100, I_DIO_WAKEUP = 0x200, I_LINKABLE = 0x400, I_DIRTY_TIME = 0x800,
                        I_DIRTY_TIME_EXPIRED = 0x1000;
constexpr unsigned long I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES,
                        I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;
constexpr int __I_NEW = 3, __I_SYNC = 7, __I_DIO_WAKEUP = 9;
// The inode flags (inode::i_flags).
constexpr unsigned S_SYNC = 0x1, S_NOATIME = 0x2, S_APPEND = 0x4, S_IMMUTABLE = 0x8, S_DEAD = 0x10,
                   S_DIRSYNC = 0x40, S_NOCMTIME = 0x80, S_SWAPFILE = 0x100, S_AUTOMOUNT = 0x800,
                   S_NOSEC = 0x1000;
// Cached facts about an inode's operations (inode::i_opflags).
constexpr unsigned short IOP_FASTPERM = 0x1, IOP_LOOKUP = 0x2, IOP_NOFOLLOW = 0x4, IOP_XATTR = 0x8,
                         IOP_DEFAULT_READLINK = 0x10;
// An access or default ACL slot that holds no ACL.
inline posix_acl* const ACL_NOT_CACHED = reinterpret_cast<posix_acl*>(-1);

struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned i_flags;
  posix_acl* i_acl;
  posix_acl* i_default_acl;
  const struct inode_operations* i_op;
  super_block* i_sb;
  address_space* i_mapping;
  unsigned long i_ino;
  unsigned i_nlink;  // changed only through the link-count calls
  dev_t i_rdev;
  loff_t i_size;
  timespec i_atime, i_mtime, i_ctime;
  spinlock_t i_lock;
  unsigned short i_bytes;
  unsigned i_blkbits;
  u64 i_blocks;
  seqcount_t i_size_seqcount;
  unsigned long i_state;
  rw_semaphore i_rwsem;
  unsigned long dirtied_when, dirtied_time_when;
  hlist_node i_hash;
  list_head i_io_list;
  list_head i_lru;
  list_head i_sb_list;
  list_head i_wb_list;
  union {
    hlist_head i_dentry;
    rcu_head i_rcu;
  };
  u64 i_version;
  atomic_t i_count;
  atomic_t i_dio_count;
  atomic_t i_writecount;
  const file_operations* i_fop;
  file_lock_context* i_flctx;
  address_space i_data;
  list_head i_devices;
  union {
    pipe_inode_info* i_pipe;
    block_device* i_bdev;
    cdev* i_cdev;
    char* i_link;
    unsigned i_dir_seq;  // directories: the directory-change sequence of parallel lookups
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  hlist_head i_fsnotify_marks;
  void* i_private;
};

// Operations of an inode, in their table order.
struct inode_operations {
  struct dentry* (*lookup)(struct inode* dir, struct dentry* d, unsigned flags) = nullptr;
  const char* (*get_link)(struct dentry* d, struct inode* ino, deferred_call* done) = nullptr;
  int (*permission)(struct inode* ino, int mask) = nullptr;
  posix_acl* (*get_acl)(struct inode* ino, int type) = nullptr;
  int (*readlink)(struct dentry* d, char __user* buf, int len) = nullptr;
  int (*create)(struct inode* dir, struct dentry* d, umode_t mode, bool excl) = nullptr;
  int (*link)(struct dentry* old, struct inode* dir, struct dentry* d) = nullptr;
  int (*unlink)(struct inode* dir, struct dentry* d) = nullptr;
  int (*symlink)(struct inode* dir, struct dentry* d, const char* body) = nullptr;
  int (*mkdir)(struct inode* dir, struct dentry* d, umode_t mode) = nullptr;
  int (*rmdir)(struct inode* dir, struct dentry* d) = nullptr;
  int (*mknod)(struct inode* dir, struct dentry* d, umode_t mode, dev_t dev) = nullptr;
  int (*rename)(struct inode* old_dir, struct dentry* old, struct inode* new_dir, struct dentry* d, unsigned flags) = nullptr;
  int (*setattr)(struct dentry* d, attr_change* attr) = nullptr;
  int (*getattr)(vfsmount* mnt, struct dentry* d, inode_stat* stat) = nullptr;
  ssize_t (*listxattr)(struct dentry* d, char* list, size_t size) = nullptr;
  int (*fiemap)(struct inode* ino, fiemap_extent_info* info, u64 start, u64 len) = nullptr;
  int (*update_time)(struct inode* ino, timespec* time, int flags) = nullptr;
  int (*atomic_open)(struct inode* dir, struct dentry* d, filp* f, unsigned open_flag, umode_t mode, int* opened) = nullptr;
  int (*tmpfile)(struct inode* dir, struct dentry* d, umode_t mode) = nullptr;
  int (*set_acl)(struct inode* ino, posix_acl* acl, int type) = nullptr;
};
static_assert(sizeof(inode_operations) == 21 * sizeof(void*));

// The file size, read consistently on this 32-bit system through its sequence count.
inline loff_t i_size_read(const struct inode* ino) {
  loff_t size;
  unsigned seq;
  do {
    seq = read_seqcount_begin(&ino->i_size_seqcount);
    size = ino->i_size;
  } while (read_seqcount_retry(&ino->i_size_seqcount, seq));
  return size;
}
// The writer holds the inode's lock (or otherwise excludes other writers).
inline void i_size_write(struct inode* ino, loff_t size) {
  write_seqcount_begin(&ino->i_size_seqcount);
  ino->i_size = size;
  write_seqcount_end(&ino->i_size_seqcount);
}
inline bool inode_unhashed(const struct inode* ino) { return hlist_unhashed(&ino->i_hash); }
// Marks the inode hashed without being in the table (its hash link points at itself).
inline void inode_fake_hash(struct inode* ino) { ino->i_hash.pprev = &ino->i_hash.next; }
inline bool inode_fake_hashed(const struct inode* ino) { return ino->i_hash.pprev == &ino->i_hash.next; }
inline void inode_lock(struct inode* ino) { down_write(&ino->i_rwsem); }
inline void inode_unlock(struct inode* ino) { up_write(&ino->i_rwsem); }
inline void inode_lock_shared(struct inode* ino) { down_read(&ino->i_rwsem); }
inline void inode_unlock_shared(struct inode* ino) { up_read(&ino->i_rwsem); }
inline bool IS_SYNC_INODE(const struct inode* ino);

// --- Super blocks ----------------------------------------------------------------------

// The mount flag word (super_block::s_flags holds those that describe an instance).
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8,
                        MS_SYNCHRONOUS = 0x10, MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40, MS_DIRSYNC = 0x80,
                        MS_NOATIME = 0x400, MS_NODIRATIME = 0x800, MS_BIND = 0x1000, MS_MOVE = 0x2000,
                        MS_REC = 0x4000, MS_SILENT = 0x8000, MS_POSIXACL = 0x10000, MS_UNBINDABLE = 0x20000,
                        MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000, MS_RELATIME = 0x200000,
                        MS_KERNMOUNT = 0x400000, MS_I_VERSION = 0x800000, MS_STRICTATIME = 0x1000000,
                        MS_LAZYTIME = 0x2000000, MS_SUBMOUNT = 0x4000000, MS_NOREMOTELOCK = 0x8000000,
                        MS_NOSEC = 0x10000000, MS_BORN = 0x20000000, MS_ACTIVE = 0x40000000,
                        MS_NOUSER = 0x80000000;

// Operations of a file-system instance, in their table order.
struct super_operations {
  struct inode* (*alloc_inode)(super_block* sb) = nullptr;
  void (*destroy_inode)(struct inode* ino) = nullptr;
  void (*dirty_inode)(struct inode* ino, int flags) = nullptr;
  int (*write_inode)(struct inode* ino, void* wbc) = nullptr;
  int (*drop_inode)(struct inode* ino) = nullptr;
  void (*evict_inode)(struct inode* ino) = nullptr;
  void (*put_super)(super_block* sb) = nullptr;
  int (*sync_fs)(super_block* sb, int wait) = nullptr;
  int (*freeze_super)(super_block* sb) = nullptr;
  int (*freeze_fs)(super_block* sb) = nullptr;
  int (*thaw_super)(super_block* sb) = nullptr;
  int (*unfreeze_fs)(super_block* sb) = nullptr;
  int (*statfs)(struct dentry* d, void* buf) = nullptr;
  int (*remount_fs)(super_block* sb, int* flags, char* data) = nullptr;
  void (*umount_begin)(super_block* sb) = nullptr;
  int (*show_options)(seq_file* m, struct dentry* root) = nullptr;
  int (*show_devname)(seq_file* m, struct dentry* root) = nullptr;
  int (*show_path)(seq_file* m, struct dentry* root) = nullptr;
  int (*show_stats)(seq_file* m, struct dentry* root) = nullptr;
  int (*bdev_try_to_free_page)(super_block* sb, page* pg, gfp_t gfp) = nullptr;
  long (*nr_cached_objects)(super_block* sb, shrink_control* sc) = nullptr;
  long (*free_cached_objects)(super_block* sb, shrink_control* sc) = nullptr;
};
static_assert(sizeof(super_operations) == 22 * sizeof(void*));

// A kind of file system, registered once by the code that provides it.
struct fs_type {
  const char* name;
  int fs_flags;
  struct dentry* (*mount)(fs_type* type, int flags, const char* dev_name, void* data) = nullptr;
  void (*kill_sb)(super_block* sb) = nullptr;
  module* owner = nullptr;
  fs_type* next = nullptr;
  hlist_head fs_supers = {};  // its instances, newest first
};
constexpr int FS_REQUIRES_DEV = 0x1, FS_BINARY_MOUNTDATA = 0x2, FS_HAS_SUBTYPE = 0x4, FS_USERNS_MOUNT = 0x8,
              FS_RENAME_DOES_D_MOVE = 0x8000;

[[nodiscard]] int register_filesystem(fs_type* type);
[[nodiscard]] int unregister_filesystem(fs_type* type);
fs_type* get_fs_type(const char* name);
void get_filesystem(fs_type* type);
void put_filesystem(fs_type* type);
int get_filesystem_list(char* buf);
int filesystems_proc_show(seq_file* m, void* v);

struct backing_dev_info;
struct block_device;
struct user_namespace;
struct workqueue_struct;

// Freeze levels of an instance's writers.
constexpr int SB_UNFROZEN = 0, SB_FREEZE_WRITE = 1, SB_FREEZE_PAGEFAULT = 2, SB_FREEZE_FS = 3,
              SB_FREEZE_COMPLETE = 4, SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
  int frozen;
  wait_queue_head wait_unfrozen;
  percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// The instance flags a remount replaces.
constexpr unsigned long MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME;
static_assert(MS_RMT_MASK == 0x2800051);
// Internal instance flags (s_iflags).
constexpr unsigned long SB_I_NOEXEC = 0x2, SB_I_NODEV = 0x4;

// One instance of a file system.
struct super_block {
  list_head s_list;  // on super_blocks
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  fs_type* s_type;
  const super_operations* s_op;
  const void* dq_op;
  const void* s_qcop;
  const void* s_export_op;
  unsigned long s_flags;
  unsigned long s_iflags;
  unsigned long s_magic;
  struct dentry* s_root;
  rw_semaphore s_umount;
  int s_count;       // passive references, under sb_lock
  atomic_t s_active;  // active references
  const void* const* s_xattr;  // extended-attribute handlers, or null
  const void* s_cop;
  hlist_bl_head s_anon;        // disconnected entries
  list_head s_mounts;          // its mounts, under mount_lock
  block_device* s_bdev;
  backing_dev_info* s_bdi;
  void* s_mtd;
  hlist_node s_instances;      // on its type's fs_supers while alive
  unsigned s_quota_types;
  ::krevo::mutex s_dquot_dqio_mutex;
  sb_writers s_writers;
  char s_id[32];
  u8 s_uuid[16];
  void* s_fs_info;
  unsigned s_max_links;
  unsigned s_mode;
  u32 s_time_gran;
  ::krevo::mutex s_vfs_rename_mutex;
  char* s_subtype;
  char* s_options;
  const dentry_operations* s_d_op;
  int cleancache_poolid;
  shrinker s_shrink;
  Atomic<long> s_remove_count;  // inodes with no links still in memory
  int s_readonly_remount;
  workqueue_struct* s_dio_done_wq;
  hlist_head s_pins;
  user_namespace* s_user_ns;
  list_lru s_dentry_lru;
  list_lru s_inode_lru;
  rcu_head rcu;
  work_struct destroy_work;
  ::krevo::mutex s_sync_lock;
  int s_stack_depth;
  spinlock_t s_inode_list_lock;
  list_head s_inodes;
  spinlock_t s_inode_wblist_lock;
  list_head s_inodes_wb;
};

inline bool IS_SYNC_INODE(const struct inode* ino) {
  return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & S_SYNC);
}
inline bool IS_RDONLY(const struct inode* ino) { return ino->i_sb->s_flags & MS_RDONLY; }
inline bool IS_IMMUTABLE(const struct inode* ino) { return ino->i_flags & S_IMMUTABLE; }
inline bool IS_NOATIME(const struct inode* ino) {
  return (ino->i_sb->s_flags & (MS_RDONLY | MS_NOATIME)) || (ino->i_flags & S_NOATIME);
}
inline bool IS_NOCMTIME(const struct inode* ino) { return ino->i_flags & S_NOCMTIME; }
inline bool IS_SWAPFILE(const struct inode* ino) { return ino->i_flags & S_SWAPFILE; }
inline bool IS_APPEND(const struct inode* ino) { return ino->i_flags & S_APPEND; }
inline bool IS_DEADDIR(const struct inode* ino) { return ino->i_flags & S_DEAD; }
inline bool IS_MANDLOCK(const struct inode* ino) { return ino->i_sb->s_flags & MS_MANDLOCK; }

// Enters freeze protection at the level (waiting while the instance is frozen, or not
// waiting: 0 when it would wait); leaves it.
int __sb_start_write(super_block* sb, int level, bool wait);
void __sb_end_write(super_block* sb, int level);
inline void sb_start_write(super_block* sb) { (void)__sb_start_write(sb, SB_FREEZE_WRITE, true); }
inline bool sb_start_write_trylock(super_block* sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
inline void sb_end_write(super_block* sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
inline void sb_start_pagefault(super_block* sb) { (void)__sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
inline void sb_end_pagefault(super_block* sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
inline void sb_start_intwrite(super_block* sb) { (void)__sb_start_write(sb, SB_FREEZE_FS, true); }
inline void sb_end_intwrite(super_block* sb) { __sb_end_write(sb, SB_FREEZE_FS); }
// Freeze protection around a write to a regular file.
inline void file_start_write(filp* f) {
  if (S_ISREG(file_inode(f)->i_mode)) (void)__sb_start_write(file_inode(f)->i_sb, SB_FREEZE_WRITE, true);
}
inline void file_end_write(filp* f) {
  if (S_ISREG(file_inode(f)->i_mode)) __sb_end_write(file_inode(f)->i_sb, SB_FREEZE_WRITE);
}

[[nodiscard]] int freeze_super(super_block* sb);
[[nodiscard]] int thaw_super(super_block* sb);
[[nodiscard]] int do_remount_sb(super_block* sb, int flags, void* data, int force);

// Options kept as text: saved once (a second save is a fault), replaced after a grace
// period, shown as "," and the escaped text by instances whose show_options this is.
void save_mount_options(super_block* sb, char* options);
void replace_mount_options(super_block* sb, char* options);
int generic_show_options(seq_file* m, struct dentry* root);
// The type field of the mount listings: the escaped type name, "." and the subtype.
void show_type(seq_file* m, super_block* sb);
void emergency_remount();

// Finding or making an instance; each returns it with s_umount held for writing.
super_block* sget_userns(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*),
                         int flags, user_namespace* user_ns, void* data);
super_block* sget(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*), int flags,
                  void* data);
int set_anon_super(super_block* sb, void* data);
int ns_test_super(super_block* sb, void* data);
int ns_set_super(super_block* sb, void* data);
using fill_super_t = int (*)(super_block* sb, void* data, int silent);
struct dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data, fill_super_t fill);
struct dentry* mount_nodev(fs_type* type, int flags, void* data, fill_super_t fill);
struct dentry* mount_single(fs_type* type, int flags, void* data, fill_super_t fill);
struct dentry* mount_ns(fs_type* type, int flags, void* data, void* ns, user_namespace* user_ns, fill_super_t fill);
struct dentry* mount_fs(fs_type* type, int flags, const char* name, void* data);
[[nodiscard]] int get_anon_bdev(dev_t* p);
void free_anon_bdev(dev_t dev);
void generic_shutdown_super(super_block* sb);
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
void kill_block_super(super_block* sb);
void deactivate_super(super_block* sb);
void deactivate_locked_super(super_block* sb);
void put_super(super_block* sb);
void drop_super(super_block* sb);
void drop_super_exclusive(super_block* sb);
super_block* get_super(block_device* bdev);
super_block* get_super_thawed(block_device* bdev);
super_block* get_super_exclusive_thawed(block_device* bdev);
super_block* get_active_super(block_device* bdev);
super_block* user_get_super(dev_t dev);
void iterate_supers(void (*f)(super_block*, void*), void* arg);
void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg);
bool trylock_super(super_block* sb);
// Writes an instance's data and metadata back (0, or the file system's error).
int sync_filesystem(super_block* sb);
// The reclaim pressure on the entry and inode caches, percent of normal ("vfs_cache_pressure").
extern int sysctl_vfs_cache_pressure;
// The vfs_cache_pressure scaling of a cache's reclaimable count.
unsigned long vfs_pressure_ratio(unsigned long val);

// --- The inode cache -----------------------------------------------------------------

void inode_init_early();
void inode_init();
struct inode* new_inode(super_block* sb);
struct inode* new_inode_pseudo(super_block* sb);
struct inode* iget_locked(super_block* sb, unsigned long ino);
struct inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                           int (*set)(struct inode*, void*), void* data);
struct inode* ilookup(super_block* sb, unsigned long ino);
struct inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*), void* data);
struct inode* ilookup5_nowait(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                              void* data);
struct inode* find_inode_nowait(super_block* sb, unsigned long hashval,
                                int (*match)(struct inode*, unsigned long, void*), void* data);
[[nodiscard]] int insert_inode_locked(struct inode* ino);
[[nodiscard]] int insert_inode_locked4(struct inode* ino, unsigned long hashval,
                                       int (*test)(struct inode*, void*), void* data);
void __insert_inode_hash(struct inode* ino, unsigned long hashval);
inline void insert_inode_hash(struct inode* ino) { __insert_inode_hash(ino, ino->i_ino); }
void __remove_inode_hash(struct inode* ino);
inline void remove_inode_hash(struct inode* ino) {
  if (!inode_unhashed(ino) && !inode_fake_hashed(ino)) __remove_inode_hash(ino);
}
void unlock_new_inode(struct inode* ino);
void ihold(struct inode* ino);
void __iget(struct inode* ino);
struct inode* igrab(struct inode* ino);
void iput(struct inode* ino);
int generic_delete_inode(struct inode* ino);
void free_inode_nonrcu(struct inode* ino);
void clear_inode(struct inode* ino);
void evict_inodes(super_block* sb);
int invalidate_inodes(super_block* sb, bool kill_dirty);
long prune_icache_sb(super_block* sb, shrink_control* sc);
void inode_add_lru(struct inode* ino);
unsigned get_next_ino();
unsigned long iunique(super_block* sb, unsigned long max_reserved);
// "ihash_entries=": the inode hash table's bucket count (0: sized from memory).
int set_ihash_entries(char* str);
void inc_nlink(struct inode* ino);
void drop_nlink(struct inode* ino);
void clear_nlink(struct inode* ino);
void set_nlink(struct inode* ino, unsigned nlink);
void init_special_inode(struct inode* ino, umode_t mode, dev_t rdev);
void inode_init_once(struct inode* ino);
void address_space_init_once(address_space* mapping);
int inode_init_always(super_block* sb, struct inode* ino);
void inode_sb_list_add(struct inode* ino);
void inode_nohighmem(struct inode* ino);
// Symbolic links whose text is the first page of their page cache: the text is written
// there (len counts its terminating NUL) and read back through the cache.
int page_symlink(struct inode* ino, const char* symname, int len);
const char* page_get_link(struct dentry* d, struct inode* ino, deferred_call* done);
extern const inode_operations page_symlink_inode_operations;
void inode_dio_wait(struct inode* ino);
void inode_dio_end(struct inode* ino);
void lock_two_nondirectories(struct inode* a, struct inode* b);
void unlock_two_nondirectories(struct inode* a, struct inode* b);
unsigned long bmap(struct inode* ino, unsigned long block);
int inode_needs_sync(struct inode* ino);
void inode_set_flags(struct inode* ino, unsigned flags, unsigned mask);
unsigned long get_nr_dirty_inodes();
// What /proc/sys/fs/inode-nr and inode-state show: inodes, unused inodes, five zeros.
struct inodes_stat_t {
  unsigned long nr_inodes;
  unsigned long nr_unused;
  unsigned long dummy[5];
};
extern inodes_stat_t inodes_stat;
struct ctl_table;
int proc_nr_inodes(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
int proc_nr_files(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
// The kernel's own inode-number batches per processor (tests check their blocks).
constexpr unsigned LAST_INO_BATCH = 1024;

// Bad inodes and copies of a lower inode's attributes.
void make_bad_inode(struct inode* ino);
bool is_bad_inode(const struct inode* ino);
void iget_failed(struct inode* ino);
void fsstack_copy_inode_size(struct inode* dst, struct inode* src);
void fsstack_copy_attr_all(struct inode* dst, const struct inode* src);

// Dirtying an inode and writing it out (interim: the state bits and the file system's
// dirty operation; the flusher comes with writeback).
void __mark_inode_dirty(struct inode* ino, int flags);
inline void mark_inode_dirty(struct inode* ino) { __mark_inode_dirty(ino, static_cast<int>(I_DIRTY)); }
inline void mark_inode_dirty_sync(struct inode* ino) { __mark_inode_dirty(ino, static_cast<int>(I_DIRTY_SYNC)); }
int write_inode_now(struct inode* ino, int sync);
void inode_wait_for_writeback(struct inode* ino);
void inode_io_list_del(struct inode* ino);

// Locks, epoll and character devices as the file code calls them.
void locks_remove_file(filp* f);
// 0, or the error of a conflicting mandatory lock on [start, end] (type F_RDLCK 0 or
// F_WRLCK 1).
int locks_mandatory_area(filp* f, loff_t start, loff_t end, unsigned char type);
void locks_free_lock_context(struct inode* ino);
constexpr unsigned char F_RDLCK = 0, F_WRLCK = 1;
void eventpoll_release(filp* f);
void cdev_put(cdev* p);
// Buffer heads of an inode's page cache.
bool inode_has_buffers(struct inode* ino);
int remove_inode_buffers(struct inode* ino);
// Page cache: drops every page of an evicted inode's mapping; drops clean unused pages
// of a range (the count dropped).
void truncate_inode_pages_final(address_space* mapping);
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
void posix_acl_release(posix_acl* acl);

// Default operations of device and FIFO inodes.
extern const file_operations def_chr_fops, def_blk_fops, pipefifo_fops;
void cd_forget(struct inode* ino);
void bd_forget(struct inode* ino);

// --- Times, ownership and privilege removal ------------------------------------------

// Update-time flags.
constexpr int S_ATIME = 1, S_MTIME = 2, S_CTIME = 4, S_VERSION = 8;
timespec current_time(struct inode* ino);
void touch_atime(const path* p);
bool __atime_needs_update(const path* p, struct inode* ino, bool rcu);
inline bool atime_needs_update(const path* p, struct inode* ino) { return __atime_needs_update(p, ino, false); }
inline void file_accessed(filp* f) {
  if (!(f->open_flags & O_NOATIME)) touch_atime(&f->path);
}
int file_update_time(filp* f);
int generic_update_time(struct inode* ino, timespec* time, int flags);
int should_remove_suid(struct dentry* d);
int dentry_needs_remove_privs(struct dentry* d);
int file_remove_privs(filp* f);
void inode_init_owner(struct inode* ino, const struct inode* dir, umode_t mode);
bool inode_owner_or_capable(const struct inode* ino);

// A requested change of an inode's attributes: the validity bits name the fields that
// count.
constexpr unsigned CHG_MODE = 0x1, CHG_UID = 0x2, CHG_GID = 0x4, CHG_SIZE = 0x8, CHG_ATIME = 0x10,
                   CHG_MTIME = 0x20, CHG_CTIME = 0x40, CHG_ATIME_SET = 0x80, CHG_MTIME_SET = 0x100,
                   CHG_FORCE = 0x200, CHG_KILL_SUID = 0x800, CHG_KILL_SGID = 0x1000, CHG_FILE = 0x2000,
                   CHG_KILL_PRIV = 0x4000, CHG_OPEN = 0x8000, CHG_TIMES_SET = 0x10000, CHG_TOUCH = 0x20000;
struct attr_change {
  unsigned valid;
  umode_t new_mode;  // type bits included
  kuid_t new_uid;
  kgid_t new_gid;
  loff_t new_size;
  timespec new_atime, new_mtime, new_ctime;
  filp* via_file;  // with CHG_FILE
};
// Modes of fallocate.
constexpr int FA_KEEP_SIZE = 0x1, FA_PUNCH_HOLE = 0x2, FA_COLLAPSE_RANGE = 0x8, FA_ZERO_RANGE = 0x10,
              FA_INSERT_RANGE = 0x20, FA_UNSHARE_RANGE = 0x40;
// Write access on an inode: refused (-ETXTBSY) while it is being executed (its count is
// negative then).
inline int get_write_access(struct inode* ino) {
  int c = atomic_read(&ino->i_writecount);
  while (c >= 0) {
    if (__atomic_compare_exchange_n(&ino->i_writecount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
      return 0;
  }
  return -ETXTBSY;
}
inline void put_write_access(struct inode* ino) { atomic_dec(&ino->i_writecount); }
// Writes refused while the file is executed: -ETXTBSY when it is open for writing.
inline int deny_write_access(filp* f) {
  struct inode* ino = f->inode;
  int c = atomic_read(&ino->i_writecount);
  while (c <= 0) {
    if (__atomic_compare_exchange_n(&ino->i_writecount.counter, &c, c - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
      return 0;
  }
  return -ETXTBSY;
}
inline void allow_write_access(filp* f) {
  if (f) atomic_inc(&f->inode->i_writecount);
}

// Truncates the entry's file to length (CHG_* bits of extra added), on behalf of f when
// given.
[[nodiscard]] int do_truncate(struct dentry* d, loff_t length, unsigned extra, filp* f);
[[nodiscard]] long vfs_truncate(const path* p, loff_t length);
[[nodiscard]] int vfs_fallocate(filp* f, int mode, loff_t offset, loff_t len);
// Checks, fills in the times and hands the change to the inode's setattr operation. The
// caller holds the inode's lock exclusively.
[[nodiscard]] int notify_change(struct dentry* d, attr_change* attr, struct inode** delegated);
// For file systems' setattr operations: the caller's right to the change, its copy into
// the in-memory inode, and whether the inode may take the new size.
[[nodiscard]] int setattr_prepare(struct dentry* d, attr_change* attr);
void setattr_copy(struct inode* ino, const attr_change* attr);
[[nodiscard]] int inode_newsize_ok(const struct inode* ino, loff_t offset);
// Times of utimensat: now, or leave as it is.
// (A test that includes the host's headers first has these, and the rename flags and
// entry types below, as macros of the same values.)
#ifdef UTIME_NOW
static_assert(UTIME_NOW == 0x3fffffff && UTIME_OMIT == 0x3ffffffe);
#else
constexpr s32 UTIME_NOW = 0x3fffffff, UTIME_OMIT = 0x3ffffffe;
#endif
// utime's record: access and modification seconds.
struct user_utimbuf {
  s32 actime;
  s32 modtime;
};
static_assert(sizeof(user_utimbuf) == 8);
[[nodiscard]] long do_utimes(int dfd, const char __user* filename, const timespec* times, int flags);

// Device, FIFO and socket nodes: their data does not live in the file system.
constexpr bool special_file(umode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// --- File status and name changes -------------------------------------------------------

// An inode's attributes as stat reports them (the file system's getattr, else the inode's
// own fields).
void generic_fillattr(struct inode* ino, inode_stat* stat);
[[nodiscard]] int vfs_getattr(const path* p, inode_stat* stat);
[[nodiscard]] int vfs_getattr_nosec(const path* p, inode_stat* stat);
[[nodiscard]] int vfs_fstat(unsigned fd, inode_stat* stat);
[[nodiscard]] int vfs_fstatat(int dfd, const char __user* name, inode_stat* stat, int flags);
[[nodiscard]] inline int vfs_stat(const char __user* name, inode_stat* stat) { return vfs_fstatat(-100, name, stat, 0); }
[[nodiscard]] inline int vfs_lstat(const char __user* name, inode_stat* stat) {
  return vfs_fstatat(-100, name, stat, 0x100);
}
// The inode's allocated bytes (its 512-byte block count and remainder).
void __inode_add_bytes(struct inode* ino, loff_t bytes);
void inode_add_bytes(struct inode* ino, loff_t bytes);
void __inode_sub_bytes(struct inode* ino, loff_t bytes);
void inode_sub_bytes(struct inode* ino, loff_t bytes);
loff_t inode_get_bytes(struct inode* ino);
void inode_set_bytes(struct inode* ino, loff_t bytes);

// Flags of renameat2.
#ifdef RENAME_NOREPLACE
static_assert(RENAME_NOREPLACE == 0x1 && RENAME_EXCHANGE == 0x2 && RENAME_WHITEOUT == 0x4);
#else
constexpr unsigned RENAME_NOREPLACE = 0x1, RENAME_EXCHANGE = 0x2, RENAME_WHITEOUT = 0x4;
#endif
// The name-changing routines: the parent directory (both, for a rename) is locked by the
// caller.
[[nodiscard]] int vfs_create(struct inode* dir, struct dentry* d, umode_t mode, bool excl);
[[nodiscard]] int vfs_mkdir(struct inode* dir, struct dentry* d, umode_t mode);
[[nodiscard]] int vfs_mknod(struct inode* dir, struct dentry* d, umode_t mode, dev_t dev);
[[nodiscard]] int vfs_symlink(struct inode* dir, struct dentry* d, const char* body);
[[nodiscard]] int vfs_whiteout(struct inode* dir, struct dentry* d);
[[nodiscard]] int vfs_link(struct dentry* old, struct inode* dir, struct dentry* d, struct inode** delegated);
[[nodiscard]] int vfs_unlink(struct inode* dir, struct dentry* d, struct inode** delegated);
[[nodiscard]] int vfs_rmdir(struct inode* dir, struct dentry* d);
[[nodiscard]] int vfs_rename(struct inode* old_dir, struct dentry* old, struct inode* new_dir, struct dentry* d,
                             struct inode** delegated, unsigned flags);
// Locks the parents of a rename (ancestor first, under the instance's rename mutex when
// they differ) and answers the trap: the child of the ancestor on the way to the other.
struct dentry* lock_rename(struct dentry* p1, struct dentry* p2);
void unlock_rename(struct dentry* p1, struct dentry* p2);
// "protected_hardlinks" (0 or 1).
extern int sysctl_protected_hardlinks;

// --- Directory reading ----------------------------------------------------------------

// One directory walk: the actor gets each entry (name, length, position, inode number,
// type) and answers 0 to go on; pos is where the walk starts and resumes. Callers embed it
// at the start of a record of their own.
struct readdir_context;
using filldir_t = int (*)(readdir_context* ctx, const char* name, int namelen, loff_t offset, u64 ino,
                          unsigned type);
struct readdir_context {
  filldir_t actor;
  loff_t pos;
};
// Entry type codes: the mode's type bits shifted down by 12.
#ifdef DT_DIR
static_assert(DT_UNKNOWN == 0 && DT_FIFO == 1 && DT_CHR == 2 && DT_DIR == 4 && DT_BLK == 6 && DT_REG == 8 &&
              DT_LNK == 10 && DT_SOCK == 12 && DT_WHT == 14);
#else
constexpr unsigned DT_UNKNOWN = 0, DT_FIFO = 1, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8, DT_LNK = 10,
                   DT_SOCK = 12, DT_WHT = 14;
#endif
constexpr unsigned dt_type(umode_t mode) { return (mode >> 12) & 15; }
inline bool dir_emit(readdir_context* ctx, const char* name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
[[nodiscard]] int iterate_dir(filp* f, readdir_context* ctx);

// --- Read, write and seek ------------------------------------------------------------

// Origins for llseek. (A test that includes the host's <cstdio> first has them as macros
// of the same values.)
#ifdef SEEK_SET
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
#else
constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;
#endif
#ifdef SEEK_DATA
static_assert(SEEK_DATA == 3 && SEEK_HOLE == 4);
#else
constexpr int SEEK_DATA = 3, SEEK_HOLE = 4;
#endif
constexpr int SEEK_MAX = 4;
constexpr loff_t MAX_NON_LFS = 0x7fffffff;
constexpr loff_t MAX_LFS_FILESIZE = 0x7fffffffffffffffll;

ssize_t vfs_read(filp* f, char __user* buf, size_t count, loff_t* pos);
ssize_t vfs_write(filp* f, const char __user* buf, size_t count, loff_t* pos);
ssize_t __vfs_read(filp* f, char __user* buf, size_t count, loff_t* pos);
ssize_t __vfs_write(filp* f, const char __user* buf, size_t count, loff_t* pos);
ssize_t __kernel_write(filp* f, const char* buf, size_t count, loff_t* pos);
ssize_t vfs_iter_read(filp* f, iov_iter* iter, loff_t* pos);
ssize_t vfs_iter_write(filp* f, iov_iter* iter, loff_t* pos);
struct iovec;
ssize_t vfs_readv(filp* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, int flags);
ssize_t vfs_writev(filp* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, int flags);
int rw_verify_area(int read_write, filp* f, const loff_t* ppos, size_t count);
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to);
loff_t vfs_llseek(filp* f, loff_t offset, int whence);
loff_t vfs_setpos(filp* f, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(filp* f, loff_t offset, int whence);
loff_t generic_file_llseek_size(filp* f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(filp* f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(filp* f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(filp* f, loff_t offset, int whence, loff_t size);
loff_t default_llseek(filp* f, loff_t offset, int whence);
loff_t noop_llseek(filp* f, loff_t offset, int whence);
loff_t no_llseek(filp* f, loff_t offset, int whence);
ssize_t vfs_copy_file_range(filp* in, loff_t pos_in, filp* out, loff_t pos_out, size_t len, unsigned flags);
int vfs_clone_file_range(filp* in, loff_t pos_in, filp* out, loff_t pos_out, u64 len);
// One destination of a deduplication request, and the request (the ioctl's records).
struct file_dedupe_range_info {
  s64 dest_fd;
  u64 dest_offset;
  u64 bytes_deduped;
  s32 status;  // 0 same, 1 differs, or a negative error
  u32 reserved;
};
struct file_dedupe_range {
  u64 src_offset;
  u64 src_length;
  u16 dest_count;
  u16 reserved1;
  u32 reserved2;
  file_dedupe_range_info info[];
};
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0, FILE_DEDUPE_RANGE_DIFFERS = 1;
int vfs_dedupe_file_range(filp* f, file_dedupe_range* same);
// Splices count bytes from in at *ppos to out at out's position (interim: through one
// kernel page at a time).
long do_splice_direct(filp* in, loff_t* ppos, filp* out, loff_t* opos, size_t len, unsigned flags);

// Routines for the open slot.
int generic_file_open(struct inode* ino, filp* f);
int nonseekable_open(struct inode* ino, filp* f);

// Reads up to count bytes at offset into the kernel buffer through the file's read
// operations: the bytes read (fewer at the end of the file), or a negative error.
[[nodiscard]] int kernel_read(filp* f, loff_t offset, char* addr, unsigned long count);

// The NUL-terminated path of the file, built from the end of buf; an error pointer
// (-ENAMETOOLONG) when it does not fit.
char* file_path(filp* f, char* buf, int buflen);

// The /proc/sys/fs entries of these caches ("inode-nr", "inode-state", "file-nr",
// "file-max", "nr_open", "dentry-state"), ended by an empty entry.
extern ctl_table fs_sysctl_table[];

// Start-up of the entry, inode and open-file caches.
void vfs_caches_init_early();
void vfs_caches_init();

// Copied-in path names (4096-byte "names_cache" objects).
extern struct kmem_cache* names_cachep;

}  // namespace krevo

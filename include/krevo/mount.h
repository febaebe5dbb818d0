// Mounts: the public part a path points at, the mount record, mount points and name
// spaces, and the calls that count references and hand out write access.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/errno.h>
#include <krevo/fs_pin.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/nsproxy.h>
#include <krevo/rcupdate.h>
#include <krevo/rwsem.h>
#include <krevo/seqlock.h>
#include <krevo/task_work.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct dentry;
struct super_block;
struct filp;
struct fs_type;
struct mnt_namespace;
struct path;
struct user_namespace;
struct ucounts;
struct fs_struct;

// The mount flags (vfsmount::mnt_flags).
constexpr int MNT_NOSUID = 0x1, MNT_NODEV = 0x2, MNT_NOEXEC = 0x4, MNT_NOATIME = 0x8, MNT_NODIRATIME = 0x10,
              MNT_RELATIME = 0x20, MNT_READONLY = 0x40, MNT_SHRINKABLE = 0x100, MNT_WRITE_HOLD = 0x200,
              MNT_SHARED = 0x1000, MNT_UNBINDABLE = 0x2000, MNT_INTERNAL = 0x4000, MNT_LOCK_ATIME = 0x40000,
              MNT_LOCK_NOEXEC = 0x80000, MNT_LOCK_NOSUID = 0x100000, MNT_LOCK_NODEV = 0x200000,
              MNT_LOCK_READONLY = 0x400000, MNT_LOCKED = 0x800000, MNT_DOOMED = 0x1000000,
              MNT_SYNC_UMOUNT = 0x2000000, MNT_MARKED = 0x4000000, MNT_UMOUNT = 0x8000000;
constexpr int MNT_USER_SETTABLE_MASK = 0x7f, MNT_ATIME_MASK = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;
constexpr int MNT_INTERNAL_FLAGS =
    MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED;
static_assert(MNT_USER_SETTABLE_MASK == 0x7f && MNT_ATIME_MASK == 0x38 && MNT_INTERNAL_FLAGS == 0x7005200);
static_assert(static_cast<unsigned>(~MNT_INTERNAL_FLAGS) == 0xf8ffadffu);

struct vfsmount {
  struct dentry* mnt_root;
  super_block* mnt_sb;
  int mnt_flags;
};

// The per-processor half of a mount: references and writers, meaningful only summed.
struct mnt_pcpu {
  int mnt_count;
  int mnt_writers;
};

struct mountpoint {
  hlist_node m_hash;
  struct dentry* m_dentry;  // not referenced; carries DCACHE_MOUNTED while this exists
  hlist_head m_list;        // the mounts attached here
  int m_count;
};

struct mount {
  hlist_node mnt_hash;
  mount* mnt_parent;              // itself at the top of a tree
  struct dentry* mnt_mountpoint;  // its own root at the top of a tree
  vfsmount mnt;
  union {  // used only once the mount died
    rcu_head mnt_rcu;
    llist_node mnt_llist;
    callback_head mnt_twork;
  };
  mnt_pcpu* mnt_pcp;
  list_head mnt_mounts;  // children
  list_head mnt_child;
  list_head mnt_instance;  // on the instance's s_mounts
  const char* mnt_devname;
  list_head mnt_list;
  list_head mnt_expire;
  list_head mnt_share;
  list_head mnt_slave_list;
  list_head mnt_slave;
  mount* mnt_master;
  mnt_namespace* mnt_ns;  // null while detached; MNT_NS_INTERNAL for long-term kernel mounts
  mountpoint* mnt_mp;
  hlist_node mnt_mp_list;
  hlist_head mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  hlist_head mnt_pins;
  fs_pin mnt_umount;
  struct dentry* mnt_ex_mountpoint;
};

// The name-space pointer of a long-term kernel mount.
inline mnt_namespace* const MNT_NS_INTERNAL = reinterpret_cast<mnt_namespace*>(static_cast<intptr_t>(-22));

struct mnt_namespace {
  atomic_t count;
  ns_common ns;  // its operations and inode number, as its name-space files know it
  mount* root;
  list_head list;  // all its mounts, newly attached ones at the end
  user_namespace* user_ns;
  ::krevo::ucounts* ucounts;
  u64 seq;  // creation order
  wait_queue_head poll;
  u64 event;
  unsigned mounts;
  unsigned pending_mounts;
};

inline mount* real_mount(vfsmount* m) { return container_of(m, mount, mnt); }
inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }
inline bool is_mounted(vfsmount* m) { return !IS_ERR_OR_NULL(real_mount(m)->mnt_ns); }

// Readers of the mount tree sample it; every change bumps it.
extern seqlock_t mount_lock;
// The shape of every mount tree.
extern rw_semaphore namespace_sem;
extern int sysctl_mount_max;
extern u64 event;

void mnt_init();
// "mhash_entries=", "mphash_entries=": the two hash tables' bucket counts (0: from memory).
int set_mhash_entries(char* str);
int set_mphash_entries(char* str);

vfsmount* mntget(vfsmount* m);
void mntput(vfsmount* m);
int mnt_get_count(mount* m);
int mnt_get_writers(mount* m);
// Write access to a mount: 0, or -EROFS when it or its instance is read-only.
[[nodiscard]] int __mnt_want_write(vfsmount* m);
[[nodiscard]] int mnt_want_write(vfsmount* m);
[[nodiscard]] int mnt_clone_write(vfsmount* m);
void __mnt_drop_write(vfsmount* m);
void mnt_drop_write(vfsmount* m);
[[nodiscard]] int __mnt_want_write_file(filp* f);
[[nodiscard]] int mnt_want_write_file(filp* f);
void __mnt_drop_write_file(filp* f);
void mnt_drop_write_file(filp* f);
bool __mnt_is_readonly(const vfsmount* m);
// Switches a mount to read-only (0, or -EBUSY while writers are in) and back.
[[nodiscard]] int mnt_make_readonly(mount* m);
void __mnt_unmake_readonly(mount* m);
[[nodiscard]] int sb_prepare_remount_readonly(super_block* sb);

// The mount on (parent, entry), or null; the caller holds mount_lock or is under RCU.
mount* __lookup_mnt(vfsmount* parent, const struct dentry* d);
// The same with a reference taken, or null.
vfsmount* lookup_mnt(const path* p);
// Whether a reference could be taken on a mount found lock-free at that mount_lock
// sequence (-1: it could not, and the caller must drop out of lock-free mode; 0: taken;
// 1: the mount goes away).
int __legitimize_mnt(vfsmount* m, unsigned seq);
bool legitimize_mnt(vfsmount* m, unsigned seq);
bool path_is_mountpoint(const path* p);
bool __is_local_mountpoint(struct dentry* d);

mountpoint* get_mountpoint(struct dentry* d);
mountpoint* lookup_mountpoint(struct dentry* d);
void put_mountpoint(mountpoint* mp);
mountpoint* lock_mount(path* p);
void unlock_mount(mountpoint* mp);
// Takes namespace_sem for writing; the release kills the pins of mounts detached meanwhile.
void namespace_lock();
void namespace_unlock();
// Pins of detached mounts waiting for namespace_unlock (mount_lock held for changes).
extern hlist_head unmounted;

// Mount and peer-group identifiers.
[[nodiscard]] int mnt_alloc_group_id(mount* m);
void mnt_release_group_id(mount* m);
[[nodiscard]] int invent_group_ids(mount* m, bool recurse);
void cleanup_group_ids(mount* m, mount* stop);

mount* alloc_vfsmnt(const char* name);
void free_vfsmnt(mount* m);
vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data);
vfsmount* vfs_submount(const struct dentry* mountpoint, fs_type* type, const char* name, void* data);
vfsmount* kern_mount_data(fs_type* type, void* data);
inline vfsmount* kern_mount(fs_type* type) { return kern_mount_data(type, nullptr); }
void kern_unmount(vfsmount* m);
// Runs the final releases queued for later (delayed work; tests).
void flush_delayed_mntput();

bool path_is_under(const path* a, const path* b);
bool is_path_reachable(mount* m, struct dentry* d, const path* root);
bool may_umount_tree(vfsmount* m);
bool may_umount(vfsmount* m);
bool our_mnt(vfsmount* m);
bool current_chrooted();
bool mnt_may_suid(vfsmount* m);

// Detaches every mount on the entry (the entry is being removed).
void detach_mounts(struct dentry* d);

// --- The calls of mounting and unmounting, and mount name spaces ---

// The mount calls' flags of umount2.
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8, UMOUNT_UNUSED = 0x80000000;
// The old magic in the top half of a request word.
constexpr unsigned long MS_MGC_MSK = 0xffff0000, MS_MGC_VAL = 0xC0ED0000;

// mount(2) for kernel and user callers: the directory is a user name (a kernel one under
// KERNEL_DS), the others kernel copies (data: one page or none).
[[nodiscard]] long do_mount(const char* dev_name, const char __user* dir_name, const char* type_page,
                            unsigned long flags, void* data_page);
// One page of option data copied from user memory (null for none), or an error pointer.
void* copy_mount_options(const void __user* data);
// A kernel copy of at most 4096 bytes (null for none), or an error pointer.
char* copy_mount_string(const void __user* data);

inline mnt_namespace* to_mnt_ns(ns_common* ns) { return container_of(ns, mnt_namespace, ns); }
// The name space for a new task or an unsharing one: ns itself (referenced) without
// CLONE_NEWNS, else a copy of its tree; a root or working directory of new_fs on a copied
// mount moves to the copy.
mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs);
inline void get_mnt_ns(mnt_namespace* ns) { atomic_inc(&ns->count); }
void put_mnt_ns(mnt_namespace* ns);
// A name space whose one mount is m (detached), or an error pointer (m dropped).
mnt_namespace* create_mnt_ns(vfsmount* m);
// The entry of name below m's root, its instance active and s_umount held for writing.
struct dentry* mount_subtree(vfsmount* m, const char* name);
extern const proc_ns_operations mntns_operations;

}  // namespace krevo

// The directory-entry cache: one record per name looked up recently, positive (naming an
// inode) or negative (remembering that the name is absent), found by hashing the name
// with its parent entry.
#pragma once
#include <krevo/compiler.h>
#include <krevo/list.h>
#include <krevo/list_bl.h>
#include <krevo/lockref.h>
#include <krevo/rcupdate.h>
#include <krevo/seqlock.h>
#include <krevo/types.h>

namespace krevo {

struct inode;
struct super_block;
struct path;
struct vfsmount;
struct wait_queue_head;
struct ctl_table;

// A name with its salted 32-bit hash and its length; the hash and the length together
// are one 64-bit value that lookups compare in one step.
struct hashed_name {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char* name;
};
constexpr u64 hashlen_create(u32 hash, u32 len) { return (static_cast<u64>(len) << 32) | hash; }
constexpr u32 hashlen_hash(u64 hl) { return static_cast<u32>(hl); }
constexpr u32 hashlen_len(u64 hl) { return static_cast<u32>(hl >> 32); }
inline hashed_name QSTR_INIT(const char* n, u32 l) {
  hashed_name q;
  q.hash_len = hashlen_create(0, l);
  q.name = reinterpret_cast<const unsigned char*>(n);
  return q;
}

// The name hash: salted with the parent entry's address, each byte c folded in as
// (h + (c << 4) + (c >> 4)) * 11, the result multiplied by 0x61C88647.
constexpr u32 GOLDEN_RATIO_HASH = 0x61C88647;
inline u32 init_name_hash(const void* salt) { return static_cast<u32>(reinterpret_cast<uintptr_t>(salt)); }
constexpr u32 partial_name_hash(u32 c, u32 prev) { return (prev + (c << 4) + (c >> 4)) * 11; }
constexpr u32 end_name_hash(u32 hash) { return hash * GOLDEN_RATIO_HASH; }
u32 full_name_hash(const void* salt, const char* name, unsigned len);
// The hash and length of a NUL-terminated name.
u64 hashlen_string(const void* salt, const char* name);

// Names up to 35 bytes live in the entry itself.
constexpr unsigned DNAME_INLINE_LEN = 36;

// The flag word (dentry::d_flags).
constexpr unsigned DCACHE_OP_HASH = 0x1, DCACHE_OP_COMPARE = 0x2, DCACHE_OP_REVALIDATE = 0x4,
                   DCACHE_OP_DELETE = 0x8, DCACHE_OP_PRUNE = 0x10, DCACHE_DISCONNECTED = 0x20,
                   DCACHE_REFERENCED = 0x40, DCACHE_RCUACCESS = 0x80, DCACHE_CANT_MOUNT = 0x100,
                   DCACHE_GENOCIDE = 0x200, DCACHE_SHRINK_LIST = 0x400, DCACHE_OP_WEAK_REVALIDATE = 0x800,
                   DCACHE_NFSFS_RENAMED = 0x1000, DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000,
                   DCACHE_DENTRY_KILLED = 0x8000, DCACHE_MOUNTED = 0x10000, DCACHE_NEED_AUTOMOUNT = 0x20000,
                   DCACHE_MANAGE_TRANSIT = 0x40000, DCACHE_LRU_LIST = 0x80000, DCACHE_ENTRY_TYPE = 0x700000,
                   DCACHE_MISS_TYPE = 0, DCACHE_WHITEOUT_TYPE = 0x100000, DCACHE_DIRECTORY_TYPE = 0x200000,
                   DCACHE_AUTODIR_TYPE = 0x300000, DCACHE_REGULAR_TYPE = 0x400000,
                   DCACHE_SPECIAL_TYPE = 0x500000, DCACHE_SYMLINK_TYPE = 0x600000, DCACHE_MAY_FREE = 0x800000,
                   DCACHE_FALLTHRU = 0x1000000, DCACHE_OP_REAL = 0x4000000, DCACHE_PAR_LOOKUP = 0x10000000,
                   DCACHE_DENTRY_CURSOR = 0x20000000;
constexpr unsigned DCACHE_MANAGED_DENTRY = DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;

struct dentry_operations;

struct dentry {
  unsigned d_flags;          // changed under d_lock
  seqcount_t d_seq;          // bumped around changes of name, parent and inode
  hlist_bl_node d_hash;      // in the hash chain; a null back-link means unhashed
  dentry* d_parent;          // a root or disconnected entry is its own parent
  hashed_name d_name;
  ::krevo::inode* d_inode;   // null: negative
  unsigned char d_iname[DNAME_INLINE_LEN];
  lockref d_lockref;         // the lock and the count (-128: dead)
  const dentry_operations* d_op;
  super_block* d_sb;
  unsigned long d_time;      // the file system's
  void* d_fsdata;            // the file system's
  union {
    list_head d_lru;             // on the unused or a shrink list
    wait_queue_head* d_wait;     // while in lookup: the waiters' queue
  };
  list_head d_child;         // in the parent's children
  list_head d_subdirs;       // the children
  union {
    hlist_node d_alias;              // in the inode's aliases while positive
    hlist_bl_node d_in_lookup_hash;  // in the in-lookup table while in lookup
    rcu_head d_rcu;                  // after death: the deferred free
  } d_u;
};

// The 13 entry operations, in table order (padded to 64 bytes).
struct alignas(64) dentry_operations {
  int (*d_revalidate)(dentry* d, unsigned flags) = nullptr;
  int (*d_weak_revalidate)(dentry* d, unsigned flags) = nullptr;
  int (*d_hash)(const dentry* d, hashed_name* name) = nullptr;
  int (*d_compare)(const dentry* d, unsigned len, const char* str, const hashed_name* name) = nullptr;
  int (*d_delete)(const dentry* d) = nullptr;
  int (*d_init)(dentry* d) = nullptr;
  void (*d_release)(dentry* d) = nullptr;
  void (*d_prune)(dentry* d) = nullptr;
  void (*d_iput)(dentry* d, ::krevo::inode* ino) = nullptr;
  char* (*d_dname)(dentry* d, char* buf, int len) = nullptr;
  vfsmount* (*d_automount)(path* p) = nullptr;
  int (*d_manage)(const path* p, bool rcu) = nullptr;
  dentry* (*d_real)(dentry* d, const ::krevo::inode* ino, unsigned open_flags) = nullptr;
};
static_assert(sizeof(dentry_operations) == 64);

inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }
inline bool d_unhashed(const dentry* d) { return hlist_bl_unhashed(&d->d_hash); }
inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }
inline bool d_in_lookup(const dentry* d) { return d->d_flags & DCACHE_PAR_LOOKUP; }
inline bool d_mountpoint(const dentry* d) { return READ_ONCE(d->d_flags) & DCACHE_MOUNTED; }
inline unsigned __d_entry_type(const dentry* d) { return READ_ONCE(d->d_flags) & DCACHE_ENTRY_TYPE; }
inline bool d_is_miss(const dentry* d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
inline bool d_is_negative(const dentry* d) { return d_is_miss(d); }
inline bool d_is_positive(const dentry* d) { return !d_is_negative(d); }
inline bool d_can_lookup(const dentry* d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
inline bool d_is_autodir(const dentry* d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
inline bool d_is_dir(const dentry* d) { return d_can_lookup(d) || d_is_autodir(d); }
inline bool d_is_symlink(const dentry* d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
inline bool d_is_reg(const dentry* d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
inline bool d_really_is_negative(const dentry* d) { return d->d_inode == nullptr; }
inline bool d_really_is_positive(const dentry* d) { return d->d_inode != nullptr; }
inline ::krevo::inode* d_inode(const dentry* d) { return d->d_inode; }
inline ::krevo::inode* d_backing_inode(const dentry* d) { return d->d_inode; }
inline int d_count(const dentry* d) { return d->d_lockref.count; }
inline bool cant_mount(const dentry* d) { return READ_ONCE(d->d_flags) & DCACHE_CANT_MOUNT; }
inline void dont_mount(dentry* d) {
  spin_lock(&d->d_lockref.lock);
  d->d_flags |= DCACHE_CANT_MOUNT;
  spin_unlock(&d->d_lockref.lock);
}

// The real entry behind an entry that stands for another (its operations say which).
inline dentry* d_real(dentry* d, const ::krevo::inode* ino, unsigned open_flags);

// Entries were renamed since the reader's sample (write side: every move).
extern seqlock_t rename_lock;

// Allocation.
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_name(dentry* parent, const char* name);
dentry* d_alloc_pseudo(super_block* sb, const hashed_name* name);
dentry* d_alloc_cursor(dentry* parent);
dentry* d_make_root(::krevo::inode* root_inode);
dentry* d_alloc_parallel(dentry* parent, const hashed_name* name, wait_queue_head* wq);
void __d_lookup_done(dentry* d);
inline void d_lookup_done(dentry* d) {
  if (unlikely(d_in_lookup(d))) {
    spin_lock(&d->d_lockref.lock);
    __d_lookup_done(d);
    spin_unlock(&d->d_lockref.lock);
  }
}

// Lookup.
dentry* __d_lookup_rcu(const dentry* parent, const hashed_name* name, unsigned* seqp);
dentry* __d_lookup(const dentry* parent, const hashed_name* name);
dentry* d_lookup(const dentry* parent, const hashed_name* name);
dentry* d_hash_and_lookup(dentry* dir, hashed_name* name);

// References.
dentry* dentry_get(dentry* d);
dentry* dget_dlock(dentry* d);  // d_lock held
dentry* dget_parent(dentry* d);
void dput(dentry* d);

// Hashing and the entry's operations.
void d_drop(dentry* d);
void __d_drop(dentry* d);
void d_rehash(dentry* d);
void __d_rehash(dentry* d);
void d_delete(dentry* d);
void d_set_d_op(dentry* d, const dentry_operations* op);
void d_set_fallthru(dentry* d);
unsigned d_flags_for_inode(::krevo::inode* ino);

// Binding inodes and changing the tree.
void d_add(dentry* d, ::krevo::inode* ino);
void d_instantiate(dentry* d, ::krevo::inode* ino);
int d_instantiate_no_diralias(dentry* d, ::krevo::inode* ino);
void d_tmpfile(dentry* d, ::krevo::inode* ino);
dentry* d_splice_alias(::krevo::inode* ino, dentry* d);
dentry* d_add_ci(dentry* d, ::krevo::inode* ino, hashed_name* name);
dentry* d_exact_alias(dentry* d, ::krevo::inode* ino);
dentry* d_obtain_alias(::krevo::inode* ino);
dentry* d_obtain_root(::krevo::inode* ino);
dentry* d_find_alias(::krevo::inode* ino);
dentry* d_find_any_alias(::krevo::inode* ino);
void d_move(dentry* d, dentry* target);
void d_exchange(dentry* d1, dentry* d2);
void dentry_update_name_case(dentry* d, const hashed_name* name);
dentry* d_ancestor(dentry* p1, dentry* p2);
bool is_subdir(dentry* new_dentry, dentry* old_dentry);
int d_set_mounted(dentry* d);

// Reclaim.
long prune_dcache_sb(super_block* sb, struct shrink_control* sc);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* d);
void d_invalidate(dentry* d);
void shrink_dcache_for_umount(super_block* sb);
void d_prune_aliases(::krevo::inode* ino);
void d_genocide(dentry* d);
int path_has_submounts(const path* parent);

// Path text.
char* d_path(const path* p, char* buf, int buflen);
char* __d_path(const path* p, const path* root, char* buf, int buflen);
char* d_absolute_path(const path* p, char* buf, int buflen);
char* dentry_path_raw(dentry* d, char* buf, int buflen);
char* dentry_path(dentry* d, char* buf, int buflen);
char* dynamic_dname(dentry* d, char* buffer, int buflen, const char* fmt, ...) __printf(4, 5);
char* simple_dname(dentry* d, char* buffer, int buflen);
long sys_getcwd(char __user* buf, unsigned long size);

// What /proc/sys/fs/dentry-state shows: entries, unused entries, the age limit 45, pages
// wanted 0 and two spare zeros.
struct dentry_stat_t {
  unsigned long nr_dentry;
  unsigned long nr_unused;
  unsigned long age_limit;
  unsigned long want_pages;
  unsigned long dummy[2];
};
extern dentry_stat_t dentry_stat;
// "dhash_entries=": the entry hash table's bucket count (0: sized from memory).
int set_dhash_entries(char* str);
int proc_nr_dentry(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

inline dentry* d_real(dentry* d, const ::krevo::inode* ino, unsigned open_flags) {
  if (unlikely(d->d_flags & DCACHE_OP_REAL)) return d->d_op->d_real(d, ino, open_flags);
  return d;
}

}  // namespace krevo

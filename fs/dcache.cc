// The directory-entry cache: entries, their names and hashing, the global hash table and
// the in-lookup table, references and the kill path, reclaim of unused entries and the
// tree walks it rests on, and the changes of the tree (attaching inodes, aliases, moves).
#include <krevo/atomic.h>
#include <krevo/cdev.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/fs_struct.h>
#include <krevo/mount.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include <krevo/sysctl.h>
#include <krevo/wait.h>

#include "internal.h"

namespace krevo {

seqlock_t rename_lock;
dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
kmem_cache* names_cachep;
int sysctl_vfs_cache_pressure = 100;

// The hash table "Dentry cache": a bucket is the top bits of the salted name hash.
hlist_bl_head* dentry_hashtable;
unsigned d_hash_shift;

namespace {

kmem_cache* dentry_cache;
unsigned long dhash_entries;

// Entries being looked up by d_alloc_parallel, by (parent, name hash).
constexpr unsigned IN_LOOKUP_SHIFT = 10;
hlist_bl_head in_lookup_hashtable[1u << IN_LOOKUP_SHIFT];

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

inline spinlock_t* d_lockp(dentry* d) { return &d->d_lockref.lock; }

inline hlist_bl_head* d_hash(u32 hash) { return dentry_hashtable + (hash >> d_hash_shift); }

inline hlist_bl_head* in_lookup_hash(const dentry* parent, u32 hash) {
  hash += static_cast<u32>(reinterpret_cast<uintptr_t>(parent) / 64);
  return in_lookup_hashtable + ((hash * GOLDEN_RATIO_HASH) >> (32 - IN_LOOKUP_SHIFT));
}

// A long name lives in a record of its own, shared by entries that took it over in a
// rename; the count's storage becomes the grace-period head when it goes.
struct external_name {
  union {
    atomic_t count;
    rcu_head head;
  } u;
  unsigned char name[1];
};
static_assert(__builtin_offsetof(external_name, name) == 8, "an external name costs its length + 9 bytes");

inline bool dname_external(const dentry* d) { return d->d_name.name != d->d_iname; }

inline external_name* external_name_of(const dentry* d) {
  return reinterpret_cast<external_name*>(const_cast<unsigned char*>(d->d_name.name) -
                                          __builtin_offsetof(external_name, name));
}

const hashed_name slash_name = QSTR_INIT("/", 1);

// --- Freeing -------------------------------------------------------------------------

void __d_free(rcu_head* head) {
  dentry* d = container_of(head, dentry, d_u.d_rcu);
  kmem_cache_free(dentry_cache, d);
}

void __d_free_external(rcu_head* head) {
  dentry* d = container_of(head, dentry, d_u.d_rcu);
  kfree(external_name_of(d));
  kmem_cache_free(dentry_cache, d);
}

void free_external_name_rcu(rcu_head* head) { kfree(container_of(head, external_name, u.head)); }

void dentry_free(dentry* d) {
  WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (unlikely(dname_external(d))) {
    external_name* p = external_name_of(d);
    if (likely(atomic_dec_and_test(&p->u.count))) {
      call_rcu(&d->d_u.d_rcu, __d_free_external);
      return;
    }
  }
  // Never visible to lock-free walkers: no grace period needed.
  if (!(d->d_flags & DCACHE_RCUACCESS))
    __d_free(&d->d_u.d_rcu);
  else
    call_rcu(&d->d_u.d_rcu, __d_free);
}

// --- Type and inode ------------------------------------------------------------------

void __d_set_inode_and_type(dentry* d, struct inode* ino, unsigned type_flags) {
  d->d_inode = ino;
  unsigned flags = READ_ONCE(d->d_flags);
  flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
  flags |= type_flags;
  WRITE_ONCE(d->d_flags, flags);
}

void __d_clear_type_and_inode(dentry* d) {
  unsigned flags = READ_ONCE(d->d_flags);
  flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
  WRITE_ONCE(d->d_flags, flags);
  d->d_inode = nullptr;
}

// Detaches the inode (entry and inode locked; both are released).
void dentry_unlink_inode(dentry* d) {
  struct inode* ino = d->d_inode;
  bool hashed = !d_unhashed(d);
  if (hashed) write_seqcount_begin(&d->d_seq);
  __d_clear_type_and_inode(d);
  hlist_del_init(&d->d_u.d_alias);
  if (hashed) write_seqcount_end(&d->d_seq);
  spin_unlock(d_lockp(d));
  spin_unlock(&ino->i_lock);
  if (!ino->i_nlink) {
    fsnotify_inoderemove(ino);
    fsnotify_inode_delete(ino);
  }
  if (d->d_op && d->d_op->d_iput)
    d->d_op->d_iput(d, ino);
  else
    iput(ino);
}

// --- The unused list and shrink lists (entry locked) ---------------------------------

inline void d_flag_verify(const dentry* d, unsigned x) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != x);
}

void d_lru_add(dentry* d) {
  d_flag_verify(d, 0);
  d->d_flags |= DCACHE_LRU_LIST;
  percpu_count_add(nr_dentry_unused, 1l);
  WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry* d) {
  d_flag_verify(d, DCACHE_LRU_LIST);
  d->d_flags &= ~DCACHE_LRU_LIST;
  percpu_count_add(nr_dentry_unused, -1l);
  WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_shrink_del(dentry* d) {
  d_flag_verify(d, DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
  list_del_init(&d->d_lru);
  d->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
  percpu_count_add(nr_dentry_unused, -1l);
}

void d_shrink_add(dentry* d, list_head* list) {
  d_flag_verify(d, 0);
  list_add(&d->d_lru, list);
  d->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
  percpu_count_add(nr_dentry_unused, 1l);
}

// From inside a walk of the unused list (its lock held by the list code).
void d_lru_isolate(list_lru_one* lru, dentry* d) {
  d_flag_verify(d, DCACHE_LRU_LIST);
  d->d_flags &= ~DCACHE_LRU_LIST;
  percpu_count_add(nr_dentry_unused, -1l);
  list_lru_isolate(lru, &d->d_lru);
}

void d_lru_shrink_move(list_lru_one* lru, dentry* d, list_head* list) {
  d_flag_verify(d, DCACHE_LRU_LIST);
  d->d_flags |= DCACHE_SHRINK_LIST;
  list_lru_isolate_move(lru, &d->d_lru, list);
}

// --- Killing ---------------------------------------------------------------------------

void dentry_unlist(dentry* d, dentry* parent) {
  d->d_flags |= DCACHE_DENTRY_KILLED;
  if (unlikely(list_empty(&d->d_child))) return;
  __list_del_entry(&d->d_child);
  // A walk resuming from this dead entry follows its next link: let it skip the
  // cursors, which move around behind the walk's back.
  while (d->d_child.next != &parent->d_subdirs) {
    dentry* next = list_entry(d->d_child.next, dentry, d_child);
    if (likely(!(next->d_flags & DCACHE_DENTRY_CURSOR))) break;
    d->d_child.next = next->d_child.next;
  }
}

// Entry, its inode and its parent locked; all three are released.
void __dentry_kill(dentry* d) {
  dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent;
  lockref_mark_dead(&d->d_lockref);
  if (d->d_flags & DCACHE_OP_PRUNE) d->d_op->d_prune(d);
  if (d->d_flags & DCACHE_LRU_LIST) {
    if (!(d->d_flags & DCACHE_SHRINK_LIST)) d_lru_del(d);
  }
  __d_drop(d);
  dentry_unlist(d, parent);
  if (parent) spin_unlock(d_lockp(parent));
  if (d->d_inode)
    dentry_unlink_inode(d);
  else
    spin_unlock(d_lockp(d));
  percpu_count_add(nr_dentry, -1l);
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  bool can_free = true;
  spin_lock(d_lockp(d));
  // On someone's shrink list: the list's owner frees it.
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    d->d_flags |= DCACHE_MAY_FREE;
    can_free = false;
  }
  spin_unlock(d_lockp(d));
  if (likely(can_free)) dentry_free(d);
}

// Kills the locked entry if its inode and parent locks can be had at once: the parent
// to drop next; else the entry itself (unlocked) to try again.
dentry* dentry_kill(dentry* d) {
  struct inode* ino = d->d_inode;
  dentry* parent = nullptr;
  if (ino && unlikely(!spin_trylock(&ino->i_lock))) goto failed;
  if (!IS_ROOT(d)) {
    parent = d->d_parent;
    if (unlikely(!spin_trylock(d_lockp(parent)))) {
      if (ino) spin_unlock(&ino->i_lock);
      goto failed;
    }
  }
  __dentry_kill(d);
  return parent;
failed:
  spin_unlock(d_lockp(d));
  return d;
}

// The entry locked: locks its parent as well (null for a root or a dead entry). The
// entry's lock may be dropped and taken again on the way.
dentry* lock_parent(dentry* d) {
  dentry* parent = d->d_parent;
  if (IS_ROOT(d)) return nullptr;
  if (unlikely(d->d_lockref.count < 0)) return nullptr;
  if (likely(spin_trylock(d_lockp(parent)))) return parent;
  rcu_read_lock();
  spin_unlock(d_lockp(d));
  for (;;) {
    parent = READ_ONCE(d->d_parent);
    spin_lock(d_lockp(parent));
    if (likely(parent == d->d_parent)) break;
    spin_unlock(d_lockp(parent));
  }
  rcu_read_unlock();
  if (parent != d)
    spin_lock(d_lockp(d));
  else
    parent = nullptr;
  return parent;
}

void shrink_dentry_list(list_head* list) {
  while (!list_empty(list)) {
    dentry* d = list_entry(list->prev, dentry, d_lru);
    spin_lock(d_lockp(d));
    dentry* parent = lock_parent(d);
    d_shrink_del(d);
    // In use again: it leaves the list and lives on.
    if (d->d_lockref.count > 0) {
      spin_unlock(d_lockp(d));
      if (parent) spin_unlock(d_lockp(parent));
      continue;
    }
    // Killed by someone else while on this list: ours to free.
    if (unlikely(d->d_flags & DCACHE_DENTRY_KILLED)) {
      bool can_free = d->d_flags & DCACHE_MAY_FREE;
      spin_unlock(d_lockp(d));
      if (parent) spin_unlock(d_lockp(parent));
      if (can_free) dentry_free(d);
      continue;
    }
    struct inode* ino = d->d_inode;
    if (ino && unlikely(!spin_trylock(&ino->i_lock))) {
      d_shrink_add(d, list);
      spin_unlock(d_lockp(d));
      if (parent) spin_unlock(d_lockp(parent));
      continue;
    }
    __dentry_kill(d);
    // The parents whose last reference the dead children held go too.
    d = parent;
    while (d && !lockref_put_or_lock(&d->d_lockref)) {
      parent = lock_parent(d);
      if (d->d_lockref.count != 1) {
        d->d_lockref.count--;
        spin_unlock(d_lockp(d));
        if (parent) spin_unlock(d_lockp(parent));
        break;
      }
      ino = d->d_inode;
      if (ino && unlikely(!spin_trylock(&ino->i_lock))) {
        spin_unlock(d_lockp(d));
        if (parent) spin_unlock(d_lockp(parent));
        cpu_relax();
        continue;
      }
      __dentry_kill(d);
      d = parent;
    }
  }
}

// --- Names ---------------------------------------------------------------------------

// Compares the entry's name with ct (tcount bytes); the entry's name may be changing
// under a lock-free reader, which validates it with the entry's sequence count.
inline int dentry_cmp(const dentry* d, const unsigned char* ct, unsigned tcount) {
  const unsigned char* cs = READ_ONCE(d->d_name.name);
  for (unsigned i = 0; i < tcount; i++)
    if (cs[i] != ct[i]) return 1;
  return 0;
}

inline bool d_same_name(const dentry* d, const dentry* parent, const hashed_name* name) {
  if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
    if (d->d_name.len != name->len) return false;
    return dentry_cmp(d, name->name, name->len) == 0;
  }
  return parent->d_op->d_compare(d, d->d_name.len, reinterpret_cast<const char*>(d->d_name.name), name) == 0;
}

// The directory-change sequence of a directory that gains an entry from a lookup.
unsigned start_dir_add(struct inode* dir) {
  preempt_disable();
  for (;;) {
    unsigned n = __atomic_load_n(&dir->i_dir_seq, __ATOMIC_RELAXED);
    if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_RELAXED))
      return n;
    cpu_relax();
  }
}

void end_dir_add(struct inode* dir, unsigned n) {
  __atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE);
  preempt_enable();
}

// The end of a lookup takes every waiter off the looker's queue, woken or not: the
// queue may be gone once the lookup ended.
int lookup_wake_function(wait_queue_entry* w, unsigned mode, int flags, void* key) {
  int ret = default_wake_function(w, mode, flags, key);
  list_del_init(&w->entry);
  return ret;
}

// Sleeps until the entry's lookup ended (entry locked; the lock is dropped while asleep).
void d_wait_lookup(dentry* d) {
  while (d_in_lookup(d)) {
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.func = lookup_wake_function;
    prepare_to_wait(d->d_wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(d_lockp(d));
    schedule();
    spin_lock(d_lockp(d));
    // Still in lookup: the queue is still there.
    if (d_in_lookup(d)) finish_wait(d->d_wait, &wait);
    else __set_current_state(TASK_RUNNING);
  }
}

void __d_add(dentry* d, struct inode* ino) {
  struct inode* dir = nullptr;
  unsigned n = 0;
  spin_lock(d_lockp(d));
  if (unlikely(d_in_lookup(d))) {
    dir = d->d_parent->d_inode;
    n = start_dir_add(dir);
    __d_lookup_done(d);
  }
  if (ino) {
    unsigned add_flags = d_flags_for_inode(ino);
    hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
    write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, ino, add_flags);
    write_seqcount_end(&d->d_seq);
    __fsnotify_update_dcache_flags(d);
  }
  __d_rehash(d);
  if (dir) end_dir_add(dir, n);
  spin_unlock(d_lockp(d));
  if (ino) spin_unlock(&ino->i_lock);
}

}  // namespace

// --- Name hashing ----------------------------------------------------------------------

u32 full_name_hash(const void* salt, const char* name, unsigned len) {
  u32 hash = init_name_hash(salt);
  while (len--) hash = partial_name_hash(static_cast<unsigned char>(*name++), hash);
  return end_name_hash(hash);
}

u64 hashlen_string(const void* salt, const char* name) {
  u32 hash = init_name_hash(salt);
  u32 len = 0;
  for (unsigned char c; (c = static_cast<unsigned char>(name[len])) != 0; len++) hash = partial_name_hash(c, hash);
  return hashlen_create(end_name_hash(hash), len);
}

// --- Allocation -------------------------------------------------------------------------

namespace {

dentry* __d_alloc(super_block* sb, const hashed_name* name) {
  auto* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!d) return nullptr;
  // The inline name always ends in a NUL, so that a reader racing with a rename that
  // copies a shorter name in still stops.
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  unsigned char* dname;
  if (unlikely(!name)) {
    name = &slash_name;
    dname = d->d_iname;
  } else if (name->len > DNAME_INLINE_LEN - 1) {
    auto* p = static_cast<external_name*>(
        kmalloc(__builtin_offsetof(external_name, name) + name->len + 1, GFP_KERNEL_ACCOUNT));
    if (!p) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    atomic_set(&p->u.count, 1);
    dname = p->name;
  } else {
    dname = d->d_iname;
  }
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  // The bytes before the pointer that names them.
  smp_wmb();
  WRITE_ONCE(d->d_name.name, dname);

  d->d_lockref.count = 1;
  spin_lock_init(&d->d_lockref.lock);
  d->d_flags = 0;
  seqcount_init(&d->d_seq);
  d->d_inode = nullptr;
  d->d_parent = d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_time = 0;
  d->d_fsdata = nullptr;
  INIT_HLIST_BL_NODE(&d->d_hash);
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_HLIST_NODE(&d->d_u.d_alias);
  INIT_LIST_HEAD(&d->d_child);
  d_set_d_op(d, d->d_sb->s_d_op);
  if (d->d_op && d->d_op->d_init) {
    if (d->d_op->d_init(d)) {
      if (dname_external(d)) kfree(external_name_of(d));
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
  }
  percpu_count_add(nr_dentry, 1l);
  return d;
}

}  // namespace

dentry* d_alloc(dentry* parent, const hashed_name* name) {
  dentry* d = __d_alloc(parent->d_sb, name);
  if (!d) return nullptr;
  d->d_flags |= DCACHE_RCUACCESS;
  SpinLockGuard g(*d_lockp(parent));
  // Children count as references of the parent.
  dget_dlock(parent);
  d->d_parent = parent;
  list_add(&d->d_child, &parent->d_subdirs);
  return d;
}

dentry* d_alloc_cursor(dentry* parent) {
  dentry* d = __d_alloc(parent->d_sb, nullptr);
  if (d) {
    d->d_flags |= DCACHE_RCUACCESS | DCACHE_DENTRY_CURSOR;
    d->d_parent = dentry_get(parent);
  }
  return d;
}

dentry* d_alloc_pseudo(super_block* sb, const hashed_name* name) { return __d_alloc(sb, name); }

dentry* d_alloc_name(dentry* parent, const char* name) {
  hashed_name q;
  q.name = reinterpret_cast<const unsigned char*>(name);
  q.hash_len = hashlen_string(parent, name);
  return d_alloc(parent, &q);
}

void d_set_d_op(dentry* d, const dentry_operations* op) {
  WARN_ON_ONCE(d->d_op);
  WARN_ON_ONCE(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                             DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
  d->d_op = op;
  if (!op) return;
  if (op->d_hash) d->d_flags |= DCACHE_OP_HASH;
  if (op->d_compare) d->d_flags |= DCACHE_OP_COMPARE;
  if (op->d_revalidate) d->d_flags |= DCACHE_OP_REVALIDATE;
  if (op->d_weak_revalidate) d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
  if (op->d_delete) d->d_flags |= DCACHE_OP_DELETE;
  if (op->d_prune) d->d_flags |= DCACHE_OP_PRUNE;
  if (op->d_real) d->d_flags |= DCACHE_OP_REAL;
}

void d_set_fallthru(dentry* d) {
  SpinLockGuard g(*d_lockp(d));
  d->d_flags |= DCACHE_FALLTHRU;
}

unsigned d_flags_for_inode(struct inode* ino) {
  if (!ino) return DCACHE_MISS_TYPE;
  unsigned add_flags = DCACHE_REGULAR_TYPE;
  if (S_ISDIR(ino->i_mode)) {
    add_flags = DCACHE_DIRECTORY_TYPE;
    if (unlikely(!(ino->i_opflags & IOP_LOOKUP))) {
      if (unlikely(!ino->i_op->lookup))
        add_flags = DCACHE_AUTODIR_TYPE;
      else
        ino->i_opflags |= IOP_LOOKUP;
    }
  } else {
    bool symlink = false;
    if (unlikely(!(ino->i_opflags & IOP_NOFOLLOW))) {
      if (unlikely(ino->i_op->get_link))
        symlink = true;
      else
        ino->i_opflags |= IOP_NOFOLLOW;
    }
    if (symlink)
      add_flags = DCACHE_SYMLINK_TYPE;
    else if (unlikely(!S_ISREG(ino->i_mode)))
      add_flags = DCACHE_SPECIAL_TYPE;
  }
  if (unlikely(ino->i_flags & S_AUTOMOUNT)) add_flags |= DCACHE_NEED_AUTOMOUNT;
  return add_flags;
}

// --- References --------------------------------------------------------------------

dentry* dget_dlock(dentry* d) {
  d->d_lockref.count++;
  return d;
}

dentry* dentry_get(dentry* d) {
  if (d) lockref_get(&d->d_lockref);
  return d;
}

dentry* dget_parent(dentry* d) {
  rcu_read_lock();
  dentry* ret = READ_ONCE(d->d_parent);
  int gotref = lockref_get_not_zero(&ret->d_lockref);
  rcu_read_unlock();
  if (likely(gotref)) {
    if (likely(ret == READ_ONCE(d->d_parent))) return ret;
    dput(ret);
  }
  for (;;) {
    rcu_read_lock();
    ret = READ_ONCE(d->d_parent);
    spin_lock(d_lockp(ret));
    if (likely(ret == d->d_parent)) break;
    spin_unlock(d_lockp(ret));
    rcu_read_unlock();
  }
  rcu_read_unlock();
  BUG_ON(!ret->d_lockref.count);
  ret->d_lockref.count++;
  spin_unlock(d_lockp(ret));
  return ret;
}

void dput(dentry* d) {
  if (unlikely(!d)) return;
  for (;;) {
    if (likely(lockref_put_or_lock(&d->d_lockref))) return;
    // The last reference, with the entry's lock held.
    WARN_ON(d_in_lookup(d));
    bool kill = d_unhashed(d) || (d->d_flags & DCACHE_DISCONNECTED) ||
                ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d));
    if (!kill) {
      if (!(d->d_flags & DCACHE_REFERENCED)) d->d_flags |= DCACHE_REFERENCED;
      if (unlikely(!(d->d_flags & DCACHE_LRU_LIST))) d_lru_add(d);
      d->d_lockref.count--;
      spin_unlock(d_lockp(d));
      return;
    }
    d = dentry_kill(d);
    if (!d) return;
    cond_resched();
  }
}

// --- Hashing ---------------------------------------------------------------------------

void __d_drop(dentry* d) {
  if (d_unhashed(d)) return;
  hlist_bl_head* b = unlikely(IS_ROOT(d)) ? &d->d_sb->s_anon : d_hash(d->d_name.hash);
  hlist_bl_lock(b);
  __hlist_bl_del(&d->d_hash);
  d->d_hash.pprev = nullptr;
  hlist_bl_unlock(b);
  // Every lock-free reader that started before now fails its check.
  write_seqcount_invalidate(&d->d_seq);
}

void d_drop(dentry* d) {
  SpinLockGuard g(*d_lockp(d));
  __d_drop(d);
}

void __d_rehash(dentry* d) {
  hlist_bl_head* b = d_hash(d->d_name.hash);
  BUG_ON(!d_unhashed(d));
  hlist_bl_lock(b);
  hlist_bl_add_head_rcu(&d->d_hash, b);
  hlist_bl_unlock(b);
}

void d_rehash(dentry* d) {
  SpinLockGuard g(*d_lockp(d));
  __d_rehash(d);
}

void d_delete(dentry* d) {
  for (;;) {
    spin_lock(d_lockp(d));
    struct inode* ino = d->d_inode;
    bool isdir = S_ISDIR(ino->i_mode);
    if (d->d_lockref.count == 1) {
      if (!spin_trylock(&ino->i_lock)) {
        spin_unlock(d_lockp(d));
        cpu_relax();
        continue;
      }
      // The only user: the entry stays, negative.
      d->d_flags &= ~DCACHE_CANT_MOUNT;
      dentry_unlink_inode(d);
      fsnotify_nameremove(d, isdir);
      return;
    }
    if (!d_unhashed(d)) __d_drop(d);
    spin_unlock(d_lockp(d));
    fsnotify_nameremove(d, isdir);
    return;
  }
}

// --- Lookup ----------------------------------------------------------------------------

dentry* __d_lookup_rcu(const dentry* parent, const hashed_name* name, unsigned* seqp) {
  u64 hashlen = name->hash_len;
  const unsigned char* str = name->name;
  hlist_bl_head* b = d_hash(hashlen_hash(hashlen));
  hlist_bl_node* node;
  dentry* d;
  hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
    unsigned seq;
  seqretry:
    // A count with the low bit cleared: an entry being changed fails the caller's check.
    seq = raw_seqcount_begin(&d->d_seq);
    if (d->d_parent != parent) continue;
    if (d_unhashed(d)) continue;
    if (unlikely(parent->d_flags & DCACHE_OP_COMPARE)) {
      if (d->d_name.hash != hashlen_hash(hashlen)) continue;
      *seqp = seq;
      unsigned tlen = d->d_name.len;
      const char* tname = reinterpret_cast<const char*>(READ_ONCE(d->d_name.name));
      if (read_seqcount_retry(&d->d_seq, seq)) {
        cpu_relax();
        goto seqretry;
      }
      if (parent->d_op->d_compare(d, tlen, tname, name) != 0) continue;
      return d;
    }
    if (d->d_name.hash_len != hashlen) continue;
    *seqp = seq;
    if (!dentry_cmp(d, str, hashlen_len(hashlen))) return d;
  }
  return nullptr;
}

dentry* __d_lookup(const dentry* parent, const hashed_name* name) {
  u32 hash = name->hash;
  hlist_bl_head* b = d_hash(hash);
  hlist_bl_node* node;
  dentry* found = nullptr;
  dentry* d;
  rcu_read_lock();
  hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
    if (d->d_name.hash != hash) continue;
    spin_lock(d_lockp(d));
    if (d->d_parent == parent && !d_unhashed(d) && d_same_name(d, parent, name)) {
      d->d_lockref.count++;
      found = d;
      spin_unlock(d_lockp(d));
      break;
    }
    spin_unlock(d_lockp(d));
  }
  rcu_read_unlock();
  return found;
}

dentry* d_lookup(const dentry* parent, const hashed_name* name) {
  dentry* d;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    d = __d_lookup(parent, name);
    if (d) break;
  } while (read_seqretry(&rename_lock, seq));
  return d;
}

dentry* d_hash_and_lookup(dentry* dir, hashed_name* name) {
  name->hash = full_name_hash(dir, reinterpret_cast<const char*>(name->name), name->len);
  if (dir->d_flags & DCACHE_OP_HASH) {
    int err = dir->d_op->d_hash(dir, name);
    if (unlikely(err < 0)) return ERR_PTR<dentry>(err);
  }
  return d_lookup(dir, name);
}

// --- Parallel lookup ------------------------------------------------------------------

void __d_lookup_done(dentry* d) {
  hlist_bl_head* b = in_lookup_hash(d->d_parent, d->d_name.hash);
  hlist_bl_lock(b);
  d->d_flags &= ~DCACHE_PAR_LOOKUP;
  __hlist_bl_del(&d->d_u.d_in_lookup_hash);
  wake_up_all(d->d_wait);
  d->d_wait = nullptr;
  hlist_bl_unlock(b);
  INIT_HLIST_NODE(&d->d_u.d_alias);
  INIT_LIST_HEAD(&d->d_lru);
}

dentry* d_alloc_parallel(dentry* parent, const hashed_name* name, wait_queue_head* wq) {
  u32 hash = name->hash;
  hlist_bl_head* b = in_lookup_hash(parent, hash);
  dentry* new_d = d_alloc(parent, name);
  if (unlikely(!new_d)) return ERR_PTR<dentry>(-ENOMEM);
  for (;;) {
    rcu_read_lock();
    unsigned seq = __atomic_load_n(&parent->d_inode->i_dir_seq, __ATOMIC_ACQUIRE) & ~1u;
    unsigned r_seq = read_seqbegin(&rename_lock);
    unsigned d_seq;
    dentry* d = __d_lookup_rcu(parent, name, &d_seq);
    if (unlikely(d)) {
      if (!lockref_get_not_dead(&d->d_lockref)) {
        rcu_read_unlock();
        continue;
      }
      if (read_seqcount_retry(&d->d_seq, d_seq)) {
        rcu_read_unlock();
        dput(d);
        continue;
      }
      rcu_read_unlock();
      dput(new_d);
      return d;
    }
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
      rcu_read_unlock();
      continue;
    }
    hlist_bl_lock(b);
    // Someone added to the directory meanwhile: what they added may be ours.
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
      hlist_bl_unlock(b);
      rcu_read_unlock();
      continue;
    }
    hlist_bl_node* node;
    bool retry = false;
    hlist_bl_for_each_entry(d, node, b, d_u.d_in_lookup_hash) {
      if (d->d_name.hash != hash) continue;
      if (d->d_parent != parent) continue;
      if (!d_same_name(d, parent, name)) continue;
      hlist_bl_unlock(b);
      // Another lookup of the name is in flight: wait for its result.
      if (!lockref_get_not_dead(&d->d_lockref)) {
        rcu_read_unlock();
        retry = true;
        break;
      }
      rcu_read_unlock();
      spin_lock(d_lockp(d));
      d_wait_lookup(d);
      if (likely(d->d_name.hash == hash && d->d_parent == parent && !d_unhashed(d) &&
                 d_same_name(d, parent, name))) {
        spin_unlock(d_lockp(d));
        dput(new_d);
        return d;
      }
      spin_unlock(d_lockp(d));
      dput(d);
      retry = true;
      break;
    }
    if (retry) continue;
    rcu_read_unlock();
    new_d->d_flags |= DCACHE_PAR_LOOKUP;
    new_d->d_wait = wq;
    hlist_bl_add_head_rcu(&new_d->d_u.d_in_lookup_hash, b);
    hlist_bl_unlock(b);
    return new_d;
  }
}

// --- Reclaim -------------------------------------------------------------------------

namespace {

lru_status dentry_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t*, void* arg) {
  auto* freeable = static_cast<list_head*>(arg);
  dentry* d = container_of(item, dentry, d_lru);
  // The list lock comes before entry locks only here: never wait.
  if (!spin_trylock(d_lockp(d))) return LRU_SKIP;
  // Used again (lookups leave entries on the list lazily): off the list, not freed.
  if (d->d_lockref.count) {
    d_lru_isolate(lru, d);
    spin_unlock(d_lockp(d));
    return LRU_REMOVED;
  }
  if (d->d_flags & DCACHE_REFERENCED) {
    d->d_flags &= ~DCACHE_REFERENCED;
    spin_unlock(d_lockp(d));
    return LRU_ROTATE;
  }
  d_lru_shrink_move(lru, d, freeable);
  spin_unlock(d_lockp(d));
  return LRU_REMOVED;
}

lru_status dentry_lru_isolate_shrink(list_head* item, list_lru_one* lru, spinlock_t*, void* arg) {
  auto* freeable = static_cast<list_head*>(arg);
  dentry* d = container_of(item, dentry, d_lru);
  if (!spin_trylock(d_lockp(d))) return LRU_SKIP;
  d_lru_shrink_move(lru, d, freeable);
  spin_unlock(d_lockp(d));
  return LRU_REMOVED;
}

enum d_walk_ret { D_WALK_CONTINUE, D_WALK_QUIT, D_WALK_NORETRY, D_WALK_SKIP };

// Walks the tree below parent, calling enter on every entry (locked) and finish at the
// end. A rename during the lock-free first pass restarts the walk holding rename_lock,
// unless a callback forbade it.
void d_walk(dentry* parent, void* data, d_walk_ret (*enter)(void*, dentry*), void (*finish)(void*)) {
  dentry* this_parent;
  list_head* next;
  unsigned seq = 0;
  bool retry = true;
again:
  read_seqbegin_or_lock(&rename_lock, &seq);
  this_parent = parent;
  spin_lock(d_lockp(this_parent));
  switch (enter(data, this_parent)) {
    case D_WALK_CONTINUE:
      break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
      goto out_unlock;
    case D_WALK_NORETRY:
      retry = false;
      break;
  }
repeat:
  next = this_parent->d_subdirs.next;
resume:
  while (next != &this_parent->d_subdirs) {
    list_head* tmp = next;
    dentry* d = list_entry(tmp, dentry, d_child);
    next = tmp->next;
    if (unlikely(d->d_flags & DCACHE_DENTRY_CURSOR)) continue;
    spin_lock(d_lockp(d));
    switch (enter(data, d)) {
      case D_WALK_CONTINUE:
        break;
      case D_WALK_QUIT:
        spin_unlock(d_lockp(d));
        goto out_unlock;
      case D_WALK_NORETRY:
        retry = false;
        break;
      case D_WALK_SKIP:
        spin_unlock(d_lockp(d));
        continue;
    }
    if (!list_empty(&d->d_subdirs)) {
      spin_unlock(d_lockp(this_parent));
      this_parent = d;
      goto repeat;
    }
    spin_unlock(d_lockp(d));
  }
  // This level is done: back up and on to the next sibling.
  rcu_read_lock();
ascend:
  if (this_parent != parent) {
    dentry* child = this_parent;
    this_parent = child->d_parent;
    spin_unlock(d_lockp(child));
    spin_lock(d_lockp(this_parent));
    // A rename may have moved child elsewhere: its siblings are not ours.
    if (need_seqretry(&rename_lock, seq)) goto rename_retry;
    // The first sibling still alive (a dead entry's links stay valid until it is freed).
    do {
      next = child->d_child.next;
      if (next == &this_parent->d_subdirs) goto ascend;
      child = list_entry(next, dentry, d_child);
    } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
    rcu_read_unlock();
    goto resume;
  }
  if (need_seqretry(&rename_lock, seq)) goto rename_retry;
  rcu_read_unlock();
  if (finish) finish(data);
out_unlock:
  spin_unlock(d_lockp(this_parent));
  done_seqretry(&rename_lock, seq);
  return;
rename_retry:
  spin_unlock(d_lockp(this_parent));
  rcu_read_unlock();
  BUG_ON(seq & 1);
  if (!retry) return;
  seq = 1;
  goto again;
}

struct select_data {
  dentry* start;
  list_head dispose;
  int found;
};

d_walk_ret select_collect(void* _data, dentry* d) {
  auto* data = static_cast<select_data*>(_data);
  d_walk_ret ret = D_WALK_CONTINUE;
  if (data->start == d) return ret;
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    // Another task is killing it.
    data->found++;
  } else {
    if (d->d_flags & DCACHE_LRU_LIST) d_lru_del(d);
    if (!d->d_lockref.count) {
      d_shrink_add(d, &data->dispose);
      data->found++;
    }
  }
  if (!list_empty(&data->dispose)) ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
  return ret;
}

struct detach_data {
  select_data select;
  dentry* mountpoint;
};

d_walk_ret detach_and_collect(void* _data, dentry* d) {
  auto* data = static_cast<detach_data*>(_data);
  if (d_mountpoint(d)) {
    dget_dlock(d);
    data->mountpoint = d;
    return D_WALK_QUIT;
  }
  return select_collect(&data->select, d);
}

void check_and_drop(void* _data) {
  auto* data = static_cast<detach_data*>(_data);
  if (!data->mountpoint && list_empty(&data->select.dispose)) __d_drop(data->select.start);
}

d_walk_ret umount_check(void* _data, dentry* d) {
  auto* start = static_cast<dentry*>(_data);
  if (!list_empty(&d->d_subdirs)) return D_WALK_CONTINUE;
  // The tree's top holds the one reference the teardown takes.
  if (d == start && d->d_lockref.count == 1) return D_WALK_CONTINUE;
  printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
         d->d_inode ? d->d_inode->i_ino : 0ul, d, d->d_lockref.count, d->d_sb->s_type->name, d->d_sb->s_id);
  WARN_ON(1);
  return D_WALK_CONTINUE;
}

void do_one_tree(dentry* d) {
  shrink_dcache_parent(d);
  d_walk(d, d, umount_check, nullptr);
  d_drop(d);
  dput(d);
}

d_walk_ret d_genocide_kill(void* data, dentry* d) {
  auto* root = static_cast<dentry*>(data);
  if (d != root) {
    if (d_unhashed(d) || !d->d_inode) return D_WALK_SKIP;
    if (!(d->d_flags & DCACHE_GENOCIDE)) {
      d->d_flags |= DCACHE_GENOCIDE;
      d->d_lockref.count--;
    }
  }
  return D_WALK_CONTINUE;
}

struct check_mount {
  vfsmount* mnt;
  int mounted;
};

d_walk_ret path_check_mount(void* data, dentry* d) {
  auto* info = static_cast<check_mount*>(data);
  if (unlikely(d_mountpoint(d))) {
    mount* m = __lookup_mnt(info->mnt, d);
    if (m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
      info->mounted = 1;
      return D_WALK_QUIT;
    }
  }
  return D_WALK_CONTINUE;
}

}  // namespace

long prune_dcache_sb(super_block* sb, shrink_control* sc) {
  LIST_HEAD(dispose);
  unsigned long nr = sc->nr_to_scan;
  long freed = static_cast<long>(list_lru_walk_node(&sb->s_dentry_lru, sc->nid, dentry_lru_isolate, &dispose, &nr));
  sc->nr_to_scan = nr;
  shrink_dentry_list(&dispose);
  return freed;
}

void shrink_dcache_sb(super_block* sb) {
  for (;;) {
    LIST_HEAD(dispose);
    // The moved entries stay counted as unused until they leave the private list.
    unsigned long moved = list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, ~0ul);
    shrink_dentry_list(&dispose);
    if (!moved) break;
    cond_resched();
  }
}

void shrink_dcache_parent(dentry* parent) {
  for (;;) {
    select_data data;
    INIT_LIST_HEAD(&data.dispose);
    data.start = parent;
    data.found = 0;
    d_walk(parent, &data, select_collect, nullptr);
    if (!data.found) break;
    shrink_dentry_list(&data.dispose);
    cond_resched();
  }
}

void d_invalidate(dentry* d) {
  {
    SpinLockGuard g(*d_lockp(d));
    if (d_unhashed(d)) return;
  }
  // A negative entry has no subtree.
  if (!d->d_inode) {
    d_drop(d);
    return;
  }
  for (;;) {
    detach_data data;
    data.mountpoint = nullptr;
    INIT_LIST_HEAD(&data.select.dispose);
    data.select.start = d;
    data.select.found = 0;
    d_walk(d, &data, detach_and_collect, check_and_drop);
    if (!list_empty(&data.select.dispose))
      shrink_dentry_list(&data.select.dispose);
    else if (!data.mountpoint)
      return;
    if (data.mountpoint) {
      detach_mounts(data.mountpoint);
      dput(data.mountpoint);
    }
    cond_resched();
  }
}

void shrink_dcache_for_umount(super_block* sb) {
  // The caller holds s_umount for writing: a reader must not get it.
  if (down_read_trylock(&sb->s_umount)) {
    WARN(1, "s_umount should've been locked");
    up_read(&sb->s_umount);
  }
  dentry* d = sb->s_root;
  sb->s_root = nullptr;
  do_one_tree(d);
  while (!hlist_bl_empty(&sb->s_anon)) {
    d = dentry_get(hlist_bl_entry(hlist_bl_first(&sb->s_anon), dentry, d_hash));
    do_one_tree(d);
  }
}

void d_prune_aliases(struct inode* ino) {
  dentry* d;
restart:
  spin_lock(&ino->i_lock);
  hlist_for_each_entry(d, &ino->i_dentry, d_u.d_alias) {
    spin_lock(d_lockp(d));
    if (!d->d_lockref.count) {
      dentry* parent = lock_parent(d);
      if (likely(!d->d_lockref.count)) {
        __dentry_kill(d);
        dput(parent);
        goto restart;
      }
      if (parent) spin_unlock(d_lockp(parent));
    }
    spin_unlock(d_lockp(d));
  }
  spin_unlock(&ino->i_lock);
}

void d_genocide(dentry* parent) { d_walk(parent, parent, d_genocide_kill, nullptr); }

int path_has_submounts(const path* parent) {
  check_mount data = {parent->mnt, 0};
  read_seqlock_excl(&mount_lock);
  d_walk(parent->dentry, &data, path_check_mount, nullptr);
  read_sequnlock_excl(&mount_lock);
  return data.mounted;
}

// --- Attaching inodes ----------------------------------------------------------------

namespace {

void __d_instantiate(dentry* d, struct inode* ino) {
  unsigned add_flags = d_flags_for_inode(ino);
  WARN_ON(d_in_lookup(d));
  SpinLockGuard g(*d_lockp(d));
  hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
  write_seqcount_begin(&d->d_seq);
  __d_set_inode_and_type(d, ino, add_flags);
  write_seqcount_end(&d->d_seq);
  __fsnotify_update_dcache_flags(d);
}

dentry* __d_find_any_alias(struct inode* ino) {
  if (hlist_empty(&ino->i_dentry)) return nullptr;
  dentry* alias = hlist_entry(ino->i_dentry.first, dentry, d_u.d_alias);
  lockref_get(&alias->d_lockref);
  return alias;
}

dentry* __d_find_alias(struct inode* ino) {
  dentry* alias;
  for (;;) {
    dentry* discon_alias = nullptr;
    hlist_for_each_entry(alias, &ino->i_dentry, d_u.d_alias) {
      spin_lock(d_lockp(alias));
      if (S_ISDIR(ino->i_mode) || !d_unhashed(alias)) {
        if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
          discon_alias = alias;
        } else {
          dget_dlock(alias);
          spin_unlock(d_lockp(alias));
          return alias;
        }
      }
      spin_unlock(d_lockp(alias));
    }
    if (!discon_alias) return nullptr;
    alias = discon_alias;
    spin_lock(d_lockp(alias));
    if (S_ISDIR(ino->i_mode) || !d_unhashed(alias)) {
      dget_dlock(alias);
      spin_unlock(d_lockp(alias));
      return alias;
    }
    spin_unlock(d_lockp(alias));
  }
}

dentry* __d_obtain_alias(struct inode* ino, bool disconnected) {
  if (!ino) return ERR_PTR<dentry>(-ESTALE);
  if (IS_ERR(ino)) return reinterpret_cast<dentry*>(ino);
  dentry* res = d_find_any_alias(ino);
  if (res) {
    iput(ino);
    return res;
  }
  dentry* tmp = __d_alloc(ino->i_sb, nullptr);
  if (!tmp) {
    iput(ino);
    return ERR_PTR<dentry>(-ENOMEM);
  }
  spin_lock(&ino->i_lock);
  res = __d_find_any_alias(ino);
  if (res) {
    spin_unlock(&ino->i_lock);
    dput(tmp);
    iput(ino);
    return res;
  }
  unsigned add_flags = d_flags_for_inode(ino);
  if (disconnected) add_flags |= DCACHE_DISCONNECTED;
  spin_lock(d_lockp(tmp));
  __d_set_inode_and_type(tmp, ino, add_flags);
  hlist_add_head(&tmp->d_u.d_alias, &ino->i_dentry);
  hlist_bl_lock(&tmp->d_sb->s_anon);
  hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
  hlist_bl_unlock(&tmp->d_sb->s_anon);
  spin_unlock(d_lockp(tmp));
  spin_unlock(&ino->i_lock);
  return tmp;
}

// --- Moves -------------------------------------------------------------------------------

void swap_names(dentry* d, dentry* target) {
  if (unlikely(dname_external(target))) {
    if (unlikely(dname_external(d))) {
      const unsigned char* t = target->d_name.name;
      target->d_name.name = d->d_name.name;
      d->d_name.name = t;
    } else {
      memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
      d->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else {
    if (unlikely(dname_external(d))) {
      memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
      target->d_name.name = d->d_name.name;
      d->d_name.name = d->d_iname;
    } else {
      // Word by word, so that readers never see a byte sequence without its NUL.
      for (unsigned i = 0; i < DNAME_INLINE_LEN / sizeof(long); i++) {
        long* a = reinterpret_cast<long*>(d->d_iname) + i;
        long* b = reinterpret_cast<long*>(target->d_iname) + i;
        long t = *a;
        *a = *b;
        *b = t;
      }
    }
  }
  u64 hl = d->d_name.hash_len;
  d->d_name.hash_len = target->d_name.hash_len;
  target->d_name.hash_len = hl;
}

void copy_name(dentry* d, dentry* target) {
  external_name* old_name = unlikely(dname_external(d)) ? external_name_of(d) : nullptr;
  if (unlikely(dname_external(target))) {
    atomic_inc(&external_name_of(target)->u.count);
    d->d_name = target->d_name;
  } else {
    memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    d->d_name.name = d->d_iname;
    d->d_name.hash_len = target->d_name.hash_len;
  }
  if (old_name && likely(atomic_dec_and_test(&old_name->u.count))) call_rcu(&old_name->u.head, free_external_name_rcu);
}

void dentry_lock_for_move(dentry* d, dentry* target) {
  if (IS_ROOT(d) || d->d_parent == target->d_parent) {
    spin_lock(d_lockp(target->d_parent));
  } else if (d_ancestor(d->d_parent, target->d_parent)) {
    spin_lock(d_lockp(d->d_parent));
    spin_lock(d_lockp(target->d_parent));
  } else {
    spin_lock(d_lockp(target->d_parent));
    spin_lock(d_lockp(d->d_parent));
  }
  if (target < d) {
    spin_lock(d_lockp(target));
    spin_lock(d_lockp(d));
  } else {
    spin_lock(d_lockp(d));
    spin_lock(d_lockp(target));
  }
}

void dentry_unlock_for_move(dentry* d, dentry* target) {
  if (target->d_parent != d->d_parent) spin_unlock(d_lockp(d->d_parent));
  if (target->d_parent != target) spin_unlock(d_lockp(target->d_parent));
  spin_unlock(d_lockp(target));
  spin_unlock(d_lockp(d));
}

// rename_lock held for writing.
void __d_move(dentry* d, dentry* target, bool exchange) {
  if (!d->d_inode) printk(KERN_WARNING "VFS: moving negative dcache entry\n");
  BUG_ON(d_ancestor(d, target));
  BUG_ON(d_ancestor(target, d));
  dentry_lock_for_move(d, target);
  struct inode* dir = nullptr;
  unsigned n = 0;
  if (unlikely(d_in_lookup(target))) {
    dir = target->d_parent->d_inode;
    n = start_dir_add(dir);
    __d_lookup_done(target);
  }
  write_seqcount_begin(&d->d_seq);
  write_seqcount_begin(&target->d_seq);
  __d_drop(d);
  __d_drop(target);
  if (exchange)
    swap_names(d, target);
  else
    copy_name(d, target);
  __d_rehash(d);
  if (exchange) __d_rehash(target);
  if (IS_ROOT(d)) {
    // Splicing a disconnected tree in under the target's name.
    d->d_flags |= DCACHE_RCUACCESS;
    d->d_parent = target->d_parent;
    target->d_parent = target;
    list_del_init(&target->d_child);
    list_move(&d->d_child, &d->d_parent->d_subdirs);
  } else {
    dentry* p = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = p;
    list_move(&target->d_child, &target->d_parent->d_subdirs);
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    if (exchange) __fsnotify_update_dcache_flags(target);
    __fsnotify_update_dcache_flags(d);
  }
  write_seqcount_end(&target->d_seq);
  write_seqcount_end(&d->d_seq);
  if (dir) end_dir_add(dir, n);
  dentry_unlock_for_move(d, target);
}

// Moves a directory's existing alias into the entry's place (rename_lock held): 0, or
// -ESTALE when the locks a move across directories needs are busy.
int __d_unalias(dentry* d, dentry* alias) {
  ::krevo::mutex* m1 = nullptr;
  rw_semaphore* m2 = nullptr;
  if (alias->d_parent != d->d_parent) {
    if (!mutex_trylock(&d->d_sb->s_vfs_rename_mutex)) return -ESTALE;
    m1 = &d->d_sb->s_vfs_rename_mutex;
    if (!down_read_trylock(&alias->d_parent->d_inode->i_rwsem)) {
      mutex_unlock(m1);
      return -ESTALE;
    }
    m2 = &alias->d_parent->d_inode->i_rwsem;
  }
  __d_move(alias, d, false);
  if (m2) up_read(m2);
  if (m1) mutex_unlock(m1);
  return 0;
}

}  // namespace

void d_instantiate(dentry* d, struct inode* ino) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (ino) {
    SpinLockGuard g(ino->i_lock);
    __d_instantiate(d, ino);
  }
}

int d_instantiate_no_diralias(dentry* d, struct inode* ino) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  spin_lock(&ino->i_lock);
  if (S_ISDIR(ino->i_mode) && !hlist_empty(&ino->i_dentry)) {
    spin_unlock(&ino->i_lock);
    iput(ino);
    return -EBUSY;
  }
  __d_instantiate(d, ino);
  spin_unlock(&ino->i_lock);
  return 0;
}

dentry* d_make_root(struct inode* root_inode) {
  if (!root_inode) return nullptr;
  dentry* res = __d_alloc(root_inode->i_sb, nullptr);
  if (res)
    d_instantiate(res, root_inode);
  else
    iput(root_inode);
  return res;
}

void d_tmpfile(dentry* d, struct inode* ino) {
  drop_nlink(ino);
  mark_inode_dirty(ino);
  BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_u.d_alias) || !d_unlinked(d));
  spin_lock(d_lockp(d->d_parent));
  spin_lock(d_lockp(d));
  d->d_name.len = static_cast<u32>(snprintf(reinterpret_cast<char*>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
                                            static_cast<unsigned long long>(ino->i_ino)));
  spin_unlock(d_lockp(d));
  spin_unlock(d_lockp(d->d_parent));
  d_instantiate(d, ino);
}

void d_add(dentry* d, struct inode* ino) {
  if (ino) spin_lock(&ino->i_lock);
  __d_add(d, ino);
}

dentry* d_splice_alias(struct inode* ino, dentry* d) {
  if (IS_ERR(ino)) return reinterpret_cast<dentry*>(ino);
  BUG_ON(!d_unhashed(d));
  if (!ino) {
    __d_add(d, nullptr);
    return nullptr;
  }
  spin_lock(&ino->i_lock);
  if (S_ISDIR(ino->i_mode)) {
    dentry* new_d = __d_find_any_alias(ino);
    if (unlikely(new_d)) {
      spin_unlock(&ino->i_lock);
      write_seqlock(&rename_lock);
      if (unlikely(d_ancestor(new_d, d))) {
        // The directory would end up inside itself.
        write_sequnlock(&rename_lock);
        dput(new_d);
        new_d = ERR_PTR<dentry>(-ELOOP);
        if (printk_ratelimit())
          pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name, ino->i_sb->s_type->name,
                  ino->i_sb->s_id);
      } else if (!IS_ROOT(new_d)) {
        int err = __d_unalias(d, new_d);
        write_sequnlock(&rename_lock);
        if (err) {
          dput(new_d);
          new_d = ERR_PTR<dentry>(err);
        }
      } else {
        __d_move(new_d, d, false);
        write_sequnlock(&rename_lock);
      }
      iput(ino);
      return new_d;
    }
  }
  __d_add(d, ino);
  return nullptr;
}

dentry* d_add_ci(dentry* d, struct inode* ino, hashed_name* name) {
  dentry* found = d_hash_and_lookup(d->d_parent, name);
  if (found) {
    iput(ino);
    return found;
  }
  if (d_in_lookup(d)) {
    found = d_alloc_parallel(d->d_parent, name, d->d_wait);
    if (IS_ERR(found) || !d_in_lookup(found)) {
      iput(ino);
      return found;
    }
  } else {
    found = d_alloc(d->d_parent, name);
    if (!found) {
      iput(ino);
      return ERR_PTR<dentry>(-ENOMEM);
    }
  }
  dentry* res = d_splice_alias(ino, found);
  if (res) {
    dput(found);
    return res;
  }
  return found;
}

dentry* d_exact_alias(dentry* entry, struct inode* ino) {
  u32 hash = entry->d_name.hash;
  dentry* alias;
  SpinLockGuard g(ino->i_lock);
  hlist_for_each_entry(alias, &ino->i_dentry, d_u.d_alias) {
    if (alias->d_name.hash != hash) continue;
    if (alias->d_parent != entry->d_parent) continue;
    if (!d_same_name(alias, entry->d_parent, &entry->d_name)) continue;
    SpinLockGuard ga(*d_lockp(alias));
    if (!d_unhashed(alias)) return nullptr;
    dget_dlock(alias);
    __d_rehash(alias);
    return alias;
  }
  return nullptr;
}

dentry* d_obtain_alias(struct inode* ino) { return __d_obtain_alias(ino, true); }
dentry* d_obtain_root(struct inode* ino) { return __d_obtain_alias(ino, false); }

dentry* d_find_any_alias(struct inode* ino) {
  SpinLockGuard g(ino->i_lock);
  return __d_find_any_alias(ino);
}

dentry* d_find_alias(struct inode* ino) {
  if (hlist_empty(&ino->i_dentry)) return nullptr;
  SpinLockGuard g(ino->i_lock);
  return __d_find_alias(ino);
}

void d_move(dentry* d, dentry* target) {
  write_seqlock(&rename_lock);
  __d_move(d, target, false);
  write_sequnlock(&rename_lock);
}

void d_exchange(dentry* d1, dentry* d2) {
  write_seqlock(&rename_lock);
  WARN_ON(!d1->d_inode);
  WARN_ON(!d2->d_inode);
  WARN_ON(IS_ROOT(d1));
  WARN_ON(IS_ROOT(d2));
  __d_move(d1, d2, true);
  write_sequnlock(&rename_lock);
}

void dentry_update_name_case(dentry* d, const hashed_name* name) {
  BUG_ON(!rwsem_is_locked(&d->d_parent->d_inode->i_rwsem));
  BUG_ON(d->d_name.len != name->len);
  SpinLockGuard g(*d_lockp(d));
  write_seqcount_begin(&d->d_seq);
  memcpy(const_cast<unsigned char*>(d->d_name.name), name->name, name->len);
  write_seqcount_end(&d->d_seq);
}

dentry* d_ancestor(dentry* p1, dentry* p2) {
  for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent)
    if (p->d_parent == p1) return p;
  return nullptr;
}

bool is_subdir(dentry* new_dentry, dentry* old_dentry) {
  if (new_dentry == old_dentry) return true;
  bool result;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    rcu_read_lock();
    result = d_ancestor(old_dentry, new_dentry) != nullptr;
    rcu_read_unlock();
  } while (read_seqretry(&rename_lock, seq));
  return result;
}

int d_set_mounted(dentry* d) {
  int ret = -ENOENT;
  write_seqlock(&rename_lock);
  for (dentry* p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
    SpinLockGuard g(*d_lockp(p));
    if (unlikely(d_unhashed(p))) goto out;
  }
  spin_lock(d_lockp(d));
  if (!d_unlinked(d)) {
    ret = -EBUSY;
    if (!d_mountpoint(d)) {
      d->d_flags |= DCACHE_MOUNTED;
      ret = 0;
    }
  }
  spin_unlock(d_lockp(d));
out:
  write_sequnlock(&rename_lock);
  return ret;
}

// --- Counters and start-up -----------------------------------------------------------

int proc_nr_dentry(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  dentry_stat.nr_dentry = static_cast<unsigned long>(percpu_count_sum_positive(nr_dentry));
  dentry_stat.nr_unused = static_cast<unsigned long>(percpu_count_sum_positive(nr_dentry_unused));
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int set_dhash_entries(char* str) {
  if (!str) return 0;
  dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

void vfs_caches_init_early() {
  for (hlist_bl_head& b : in_lookup_hashtable) INIT_HLIST_BL_HEAD(&b);
  unsigned shift = 0;
  // From boot memory at start-up; from the page allocator once it runs (tests).
  int flags = slab_is_available() ? 0 : HASH_EARLY;
  dentry_hashtable = static_cast<hlist_bl_head*>(alloc_large_system_hash(
      "Dentry cache", sizeof(hlist_bl_head), dhash_entries, 13, flags, &shift, nullptr, 0, 0));
  d_hash_shift = 32 - shift;
  for (unsigned long i = 0; i < (1ul << shift); i++) INIT_HLIST_BL_HEAD(&dentry_hashtable[i]);
  inode_init_early();
}

void vfs_caches_init() {
  names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  dentry_cache = kmem_cache_create("dentry", sizeof(dentry), alignof(dentry),
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT, nullptr);
  inode_init();
  files_init();
  files_maxfiles_init();
  mnt_init();
  fs_struct_init();
  chrdev_init();
  // The block-device caches follow here as they come.
}

}  // namespace krevo

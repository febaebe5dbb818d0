// The inode cache: one in-memory inode per file in use, found through a global hash of
// (super block, key), kept on its super block's lists, cached unused on the super
// block's unused list after its last reference, and evicted when dropped, shrunk or
// unmounted.
#include <krevo/atomic.h>
#include <krevo/bitops.h>
#include <krevo/bootmem.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/lockref.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/swap.h>
#include <krevo/sysctl.h>
#include <krevo/vmstat.h>
#include <krevo/wait.h>

#include "internal.h"

namespace krevo {

// The hash table "Inode-cache": one list head per bucket, all behind one lock.
hlist_head* inode_hashtable;
unsigned i_hash_mask, i_hash_shift;

namespace {

unsigned long ihash_entries;
spinlock_t inode_hash_lock;

kmem_cache* inode_cachep;

DEFINE_PER_CPU(long, nr_inodes);
DEFINE_PER_CPU(long, nr_unused);

long get_nr_inodes() { return percpu_count_sum_positive(nr_inodes); }
long get_nr_inodes_unused() { return percpu_count_sum_positive(nr_unused); }

int no_open(struct inode*, filp*) { return -ENXIO; }

const inode_operations empty_iops = {};
const file_operations no_open_fops = {.open = no_open};

constexpr u32 GOLDEN_RATIO_PRIME = 0x61C88647;

unsigned long hash(const super_block* sb, unsigned long hashval) {
  u32 tmp = (static_cast<u32>(hashval) * static_cast<u32>(reinterpret_cast<uintptr_t>(sb))) ^
            ((GOLDEN_RATIO_PRIME + static_cast<u32>(hashval)) / 64);
  tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME) >> i_hash_shift);
  return tmp & i_hash_mask;
}

hlist_head* bucket(const super_block* sb, unsigned long hashval) { return inode_hashtable + hash(sb, hashval); }

bool is_uncached_acl(const posix_acl* acl) { return reinterpret_cast<uintptr_t>(acl) & 1; }

inode* alloc_inode(super_block* sb) {
  inode* ino;
  if (sb->s_op && sb->s_op->alloc_inode)
    ino = sb->s_op->alloc_inode(sb);
  else
    ino = static_cast<inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
  if (!ino) return nullptr;
  (void)inode_init_always(sb, ino);
  return ino;
}

void i_callback(rcu_head* head) {
  inode* ino = container_of(head, inode, i_rcu);
  kmem_cache_free(inode_cachep, ino);
}

void __destroy_inode(inode* ino) {
  BUG_ON(inode_has_buffers(ino));
  fsnotify_inode_delete(ino);
  locks_free_lock_context(ino);
  if (!ino->i_nlink) {
    WARN_ON(ino->i_sb->s_remove_count.load(mo::relaxed) == 0);
    ino->i_sb->s_remove_count.fetch_sub(1, mo::relaxed);
  }
  if (ino->i_acl && !is_uncached_acl(ino->i_acl)) posix_acl_release(ino->i_acl);
  if (ino->i_default_acl && !is_uncached_acl(ino->i_default_acl)) posix_acl_release(ino->i_default_acl);
  percpu_count_add(nr_inodes, -1l);
}

void destroy_inode(inode* ino) {
  BUG_ON(!list_empty(&ino->i_lru));
  __destroy_inode(ino);
  if (ino->i_sb->s_op && ino->i_sb->s_op->destroy_inode)
    ino->i_sb->s_op->destroy_inode(ino);
  else
    call_rcu(&ino->i_rcu, i_callback);
}

void inode_lru_list_add(inode* ino) {
  if (list_lru_add(&ino->i_sb->s_inode_lru, &ino->i_lru)) percpu_count_add(nr_unused, 1l);
}

void inode_lru_list_del(inode* ino) {
  if (list_lru_del(&ino->i_sb->s_inode_lru, &ino->i_lru)) percpu_count_add(nr_unused, -1l);
}

void inode_sb_list_del(inode* ino) {
  if (!list_empty(&ino->i_sb_list)) {
    SpinLockGuard g(ino->i_sb->s_inode_list_lock);
    list_del_init(&ino->i_sb_list);
  }
}

// Sleeps until the dying inode left the hash (its lock and the hash lock held; the hash
// lock is held again on return, the inode's is not).
void __wait_on_freeing_inode(inode* ino) {
  wait_queue_head* wq = bit_waitqueue(&ino->i_state, __I_NEW);
  wait_bit_queue wait;
  init_wait_bit_queue(&wait, &ino->i_state, __I_NEW);
  prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&ino->i_lock);
  spin_unlock(&inode_hash_lock);
  schedule();
  finish_wait(wq, &wait.wait);
  spin_lock(&inode_hash_lock);
}

// Lookups under the hash lock: the live match, referenced; waits out dying ones.
template <typename Match>
inode* find_matching(hlist_head* head, Match matches) {
  inode* ino;
repeat:
  hlist_for_each_entry(ino, head, i_hash) {
    if (!matches(ino)) continue;
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_FREEING | I_WILL_FREE)) {
      __wait_on_freeing_inode(ino);
      goto repeat;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    return ino;
  }
  return nullptr;
}

inode* find_inode(super_block* sb, hlist_head* head, int (*test)(inode*, void*), void* data) {
  return find_matching(head, [&](inode* ino) { return ino->i_sb == sb && test(ino, data); });
}

inode* find_inode_fast(super_block* sb, hlist_head* head, unsigned long nr) {
  return find_matching(head, [&](inode* ino) { return ino->i_ino == nr && ino->i_sb == sb; });
}

void wait_on_inode(inode* ino) {
  (void)wait_on_bit(&ino->i_state, __I_NEW, TASK_UNINTERRUPTIBLE);
}

// Eviction of an inode in state freeing that is on no unused list.
void evict(inode* ino) {
  const super_operations* op = ino->i_sb->s_op;
  BUG_ON(!(ino->i_state & I_FREEING));
  BUG_ON(!list_empty(&ino->i_lru));
  if (!list_empty(&ino->i_io_list)) inode_io_list_del(ino);
  inode_sb_list_del(ino);
  inode_wait_for_writeback(ino);
  if (op && op->evict_inode) {
    op->evict_inode(ino);
  } else {
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
  }
  if (S_ISBLK(ino->i_mode) && ino->i_bdev) bd_forget(ino);
  if (S_ISCHR(ino->i_mode) && ino->i_cdev) cd_forget(ino);
  remove_inode_hash(ino);
  spin_lock(&ino->i_lock);
  wake_up_bit(&ino->i_state, __I_NEW);
  BUG_ON(ino->i_state != (I_FREEING | I_CLEAR));
  spin_unlock(&ino->i_lock);
  destroy_inode(ino);
}

void dispose_list(list_head* head) {
  while (!list_empty(head)) {
    inode* ino = list_first_entry(head, inode, i_lru);
    list_del_init(&ino->i_lru);
    evict(ino);
    cond_resched();
  }
}

// Without a drop operation: dropped once unlinked or unhashed.
int generic_delete_inode_when_unlinked(struct inode* ino) { return !ino->i_nlink || inode_unhashed(ino); }

// The final-reference decision (the inode's lock held, count 0; releases the lock).
void iput_final(inode* ino) {
  super_block* sb = ino->i_sb;
  const super_operations* op = sb->s_op;
  WARN_ON(ino->i_state & I_NEW);
  int drop;
  if (op && op->drop_inode)
    drop = op->drop_inode(ino);
  else
    drop = generic_delete_inode_when_unlinked(ino);
  if (!drop && (sb->s_flags & MS_ACTIVE)) {
    ino->i_state |= I_REFERENCED;
    inode_add_lru(ino);
    spin_unlock(&ino->i_lock);
    return;
  }
  if (!drop) {
    ino->i_state |= I_WILL_FREE;
    spin_unlock(&ino->i_lock);
    (void)write_inode_now(ino, 1);
    spin_lock(&ino->i_lock);
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state &= ~I_WILL_FREE;
  }
  ino->i_state |= I_FREEING;
  if (!list_empty(&ino->i_lru)) inode_lru_list_del(ino);
  spin_unlock(&ino->i_lock);
  evict(ino);
}

int test_inode_iunique(super_block* sb, unsigned long ino) {
  hlist_head* b = bucket(sb, ino);
  SpinLockGuard g(inode_hash_lock);
  inode* i;
  hlist_for_each_entry(i, b, i_hash) {
    if (i->i_ino == ino && i->i_sb == sb) return 0;
  }
  return 1;
}

}  // namespace

inodes_stat_t inodes_stat;

// --- Set-up --------------------------------------------------------------------------

void address_space_init_once(address_space* mapping) {
  memset(mapping, 0, sizeof(*mapping));
  INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  spin_lock_init(&mapping->tree_lock);
  init_rwsem(&mapping->i_mmap_rwsem);
  INIT_LIST_HEAD(&mapping->private_list);
  spin_lock_init(&mapping->private_lock);
}

void inode_init_once(struct inode* ino) {
  memset(ino, 0, sizeof(*ino));
  INIT_HLIST_NODE(&ino->i_hash);
  INIT_LIST_HEAD(&ino->i_devices);
  INIT_LIST_HEAD(&ino->i_io_list);
  INIT_LIST_HEAD(&ino->i_wb_list);
  INIT_LIST_HEAD(&ino->i_lru);
  INIT_LIST_HEAD(&ino->i_sb_list);
  address_space_init_once(&ino->i_data);
  seqcount_init(&ino->i_size_seqcount);
  INIT_HLIST_HEAD(&ino->i_fsnotify_marks);
}

int inode_init_always(super_block* sb, struct inode* ino) {
  address_space* mapping = &ino->i_data;
  ino->i_sb = sb;
  ino->i_blkbits = sb->s_blocksize_bits;
  ino->i_flags = 0;
  atomic_set(&ino->i_count, 1);
  ino->i_op = &empty_iops;
  ino->i_fop = &no_open_fops;
  ino->i_nlink = 1;
  ino->i_opflags = 0;
  if (sb->s_xattr) ino->i_opflags |= IOP_XATTR;
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  atomic_set(&ino->i_writecount, 0);
  ino->i_size = 0;
  ino->i_blocks = 0;
  ino->i_bytes = 0;
  ino->i_generation = 0;
  ino->i_pipe = nullptr;
  ino->i_rdev = 0;
  ino->dirtied_when = 0;
  spin_lock_init(&ino->i_lock);
  init_rwsem(&ino->i_rwsem);
  atomic_set(&ino->i_dio_count, 0);
  mapping->a_ops = nullptr;
  mapping->host = ino;
  mapping->flags = 0;
  mapping->i_mmap_writable.store(0, mo::relaxed);
  mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  ino->i_private = nullptr;
  ino->i_mapping = mapping;
  INIT_HLIST_HEAD(&ino->i_dentry);
  ino->i_acl = ino->i_default_acl = ACL_NOT_CACHED;
  ino->i_fsnotify_mask = 0;
  ino->i_flctx = nullptr;
  percpu_count_add(nr_inodes, 1l);
  return 0;
}

void inode_sb_list_add(struct inode* ino) {
  SpinLockGuard g(ino->i_sb->s_inode_list_lock);
  list_add(&ino->i_sb_list, &ino->i_sb->s_inodes);
}

struct inode* new_inode_pseudo(super_block* sb) {
  struct inode* ino = alloc_inode(sb);
  if (ino) {
    SpinLockGuard g(ino->i_lock);
    ino->i_state = 0;
    INIT_LIST_HEAD(&ino->i_sb_list);
  }
  return ino;
}

struct inode* new_inode(super_block* sb) {
  struct inode* ino = new_inode_pseudo(sb);
  if (ino) inode_sb_list_add(ino);
  return ino;
}

void inode_nohighmem(struct inode* ino) { ino->i_mapping->gfp_mask = GFP_USER; }

void free_inode_nonrcu(struct inode* ino) { kmem_cache_free(inode_cachep, ino); }

void clear_inode(struct inode* ino) {
  spin_lock_irq(&ino->i_data.tree_lock);
  BUG_ON(ino->i_data.nrpages);
  BUG_ON(ino->i_data.nrexceptional);
  spin_unlock_irq(&ino->i_data.tree_lock);
  BUG_ON(!list_empty(&ino->i_data.private_list));
  BUG_ON(!(ino->i_state & I_FREEING));
  BUG_ON(ino->i_state & I_CLEAR);
  BUG_ON(!list_empty(&ino->i_wb_list));
  ino->i_state = I_FREEING | I_CLEAR;
}

// --- References ----------------------------------------------------------------------

void __iget(struct inode* ino) { atomic_inc(&ino->i_count); }

void ihold(struct inode* ino) { WARN_ON(atomic_inc_return(&ino->i_count) < 2); }

struct inode* igrab(struct inode* ino) {
  spin_lock(&ino->i_lock);
  if (!(ino->i_state & (I_FREEING | I_WILL_FREE))) {
    __iget(ino);
    spin_unlock(&ino->i_lock);
    return ino;
  }
  spin_unlock(&ino->i_lock);
  return nullptr;
}

void iput(struct inode* ino) {
  if (!ino) return;
  BUG_ON(ino->i_state & I_CLEAR);
retry:
  if (atomic_dec_and_lock(&ino->i_count, &ino->i_lock)) {
    if (ino->i_nlink && (ino->i_state & I_DIRTY_TIME)) {
      atomic_inc(&ino->i_count);
      ino->i_state &= ~I_DIRTY_TIME;
      spin_unlock(&ino->i_lock);
      mark_inode_dirty_sync(ino);
      goto retry;
    }
    iput_final(ino);
  }
}

int generic_delete_inode(struct inode*) { return 1; }

void inode_add_lru(struct inode* ino) {
  if (!(ino->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&ino->i_count) &&
      (ino->i_sb->s_flags & MS_ACTIVE))
    inode_lru_list_add(ino);
}

// --- Hashing and lookup -------------------------------------------------------------

void __insert_inode_hash(struct inode* ino, unsigned long hashval) {
  hlist_head* b = bucket(ino->i_sb, hashval);
  SpinLockGuard g(inode_hash_lock);
  SpinLockGuard gi(ino->i_lock);
  hlist_add_head(&ino->i_hash, b);
}

void __remove_inode_hash(struct inode* ino) {
  SpinLockGuard g(inode_hash_lock);
  SpinLockGuard gi(ino->i_lock);
  hlist_del_init(&ino->i_hash);
}

void unlock_new_inode(struct inode* ino) {
  SpinLockGuard g(ino->i_lock);
  WARN_ON(!(ino->i_state & I_NEW));
  ino->i_state &= ~I_NEW;
  smp_mb();
  wake_up_bit(&ino->i_state, __I_NEW);
}

namespace {

// The cached inode that find (run under the hash lock) finds in the bucket of hashval,
// once it is set up; else a new one that set_up (under the hash lock) prepares, hashed
// and locked new, for the caller to fill; null when memory or set_up fails.
template <class Find, class SetUp>
struct inode* get_locked(super_block* sb, unsigned long hashval, Find&& find, SetUp&& set_up) {
  hlist_head* head = bucket(sb, hashval);
again:
  spin_lock(&inode_hash_lock);
  struct inode* ino = find(head);
  spin_unlock(&inode_hash_lock);
  if (ino) {
  found:
    wait_on_inode(ino);
    if (unlikely(inode_unhashed(ino))) {
      iput(ino);
      goto again;
    }
    return ino;
  }
  ino = alloc_inode(sb);
  if (!ino) return nullptr;
  spin_lock(&inode_hash_lock);
  struct inode* old = find(head);
  if (!old) {
    if (!set_up(ino)) {
      spin_unlock(&inode_hash_lock);
      destroy_inode(ino);
      return nullptr;
    }
    spin_lock(&ino->i_lock);
    ino->i_state = I_NEW;
    hlist_add_head(&ino->i_hash, head);
    spin_unlock(&ino->i_lock);
    inode_sb_list_add(ino);
    spin_unlock(&inode_hash_lock);
    return ino;
  }
  spin_unlock(&inode_hash_lock);
  destroy_inode(ino);
  ino = old;
  goto found;
}

}  // namespace

struct inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                           int (*set)(struct inode*, void*), void* data) {
  return get_locked(
      sb, hashval, [&](hlist_head* head) { return find_inode(sb, head, test, data); },
      [&](struct inode* ino) { return set(ino, data) == 0; });
}

struct inode* iget_locked(super_block* sb, unsigned long nr) {
  return get_locked(
      sb, nr, [&](hlist_head* head) { return find_inode_fast(sb, head, nr); },
      [nr](struct inode* ino) {
        ino->i_ino = nr;
        return true;
      });
}

struct inode* ilookup5_nowait(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                              void* data) {
  hlist_head* head = bucket(sb, hashval);
  SpinLockGuard g(inode_hash_lock);
  return find_inode(sb, head, test, data);
}

struct inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*), void* data) {
  for (;;) {
    struct inode* ino = ilookup5_nowait(sb, hashval, test, data);
    if (!ino) return nullptr;
    wait_on_inode(ino);
    if (likely(!inode_unhashed(ino))) return ino;
    iput(ino);
  }
}

struct inode* ilookup(super_block* sb, unsigned long nr) {
  hlist_head* head = bucket(sb, nr);
  for (;;) {
    spin_lock(&inode_hash_lock);
    struct inode* ino = find_inode_fast(sb, head, nr);
    spin_unlock(&inode_hash_lock);
    if (!ino) return nullptr;
    wait_on_inode(ino);
    if (likely(!inode_unhashed(ino))) return ino;
    iput(ino);
  }
}

struct inode* find_inode_nowait(super_block* sb, unsigned long hashval,
                                int (*match)(struct inode*, unsigned long, void*), void* data) {
  hlist_head* head = bucket(sb, hashval);
  SpinLockGuard g(inode_hash_lock);
  struct inode* ino;
  hlist_for_each_entry(ino, head, i_hash) {
    if (ino->i_sb != sb) continue;
    int mval = match(ino, hashval, data);
    if (mval == 0) continue;
    return mval == 1 ? ino : nullptr;
  }
  return nullptr;
}

namespace {

// Hashes a new inode under hashval as new, unless a live inode matching it is hashed:
// then waits for that one to be set up and fails with -EBUSY, or goes round again if it
// was dropped meanwhile.
template <class Match>
int insert_locked(struct inode* ino, unsigned long hashval, Match&& matches) {
  super_block* sb = ino->i_sb;
  hlist_head* head = bucket(sb, hashval);
  for (;;) {
    struct inode* old = nullptr;
    spin_lock(&inode_hash_lock);
    hlist_for_each_entry(old, head, i_hash) {
      if (old->i_sb != sb) continue;
      if (!matches(old)) continue;
      spin_lock(&old->i_lock);
      if (old->i_state & (I_FREEING | I_WILL_FREE)) {
        spin_unlock(&old->i_lock);
        continue;
      }
      break;
    }
    if (likely(!old)) {
      spin_lock(&ino->i_lock);
      ino->i_state |= I_NEW;
      hlist_add_head(&ino->i_hash, head);
      spin_unlock(&ino->i_lock);
      spin_unlock(&inode_hash_lock);
      return 0;
    }
    __iget(old);
    spin_unlock(&old->i_lock);
    spin_unlock(&inode_hash_lock);
    wait_on_inode(old);
    if (unlikely(!inode_unhashed(old))) {
      iput(old);
      return -EBUSY;
    }
    iput(old);
  }
}

}  // namespace

int insert_inode_locked(struct inode* ino) {
  unsigned long nr = ino->i_ino;
  return insert_locked(ino, nr, [nr](struct inode* old) { return old->i_ino == nr; });
}

int insert_inode_locked4(struct inode* ino, unsigned long hashval, int (*test)(struct inode*, void*), void* data) {
  return insert_locked(ino, hashval, [test, data](struct inode* old) { return test(old, data) != 0; });
}

// --- Inode numbers -------------------------------------------------------------------

DEFINE_PER_CPU(unsigned, last_ino);
Atomic<unsigned> shared_last_ino{0};

unsigned get_next_ino() {
  // The task may move to the other processor between the read and the write of its
  // slot; the numbers stay unique as long as each slot has one user at a time, which
  // disabling preemption gives.
  preempt_disable();
  unsigned* p = &last_ino.mine();
  unsigned res = *p;
  if (unlikely((res & (LAST_INO_BATCH - 1)) == 0)) res = shared_last_ino.fetch_add(LAST_INO_BATCH, mo::relaxed);
  res++;
  // 0 names no inode.
  if (unlikely(!res)) res++;
  *p = res;
  preempt_enable();
  return res;
}

unsigned long iunique(super_block* sb, unsigned long max_reserved) {
  static DEFINE_SPINLOCK(iunique_lock);
  static u32 counter;
  SpinLockGuard g(iunique_lock);
  unsigned long res;
  do {
    if (counter <= max_reserved) counter = static_cast<u32>(max_reserved + 1);
    res = counter++;
  } while (!test_inode_iunique(sb, res));
  return res;
}

// --- Eviction and reclaim ------------------------------------------------------------

void evict_inodes(super_block* sb) {
  LIST_HEAD(dispose);
again:
  spin_lock(&sb->s_inode_list_lock);
  struct inode *ino, *next;
  list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
    if (atomic_read(&ino->i_count)) continue;
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    ino->i_state |= I_FREEING;
    inode_lru_list_del(ino);
    spin_unlock(&ino->i_lock);
    list_add(&ino->i_lru, &dispose);
    // Long lists: give the processor up now and then, and start over afterwards.
    if (need_resched()) {
      spin_unlock(&sb->s_inode_list_lock);
      cond_resched();
      dispose_list(&dispose);
      goto again;
    }
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
}

int invalidate_inodes(super_block* sb, bool kill_dirty) {
  int busy = 0;
  LIST_HEAD(dispose);
  spin_lock(&sb->s_inode_list_lock);
  struct inode *ino, *next;
  list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    if ((ino->i_state & I_DIRTY_ALL) && !kill_dirty) {
      spin_unlock(&ino->i_lock);
      busy = 1;
      continue;
    }
    if (atomic_read(&ino->i_count)) {
      spin_unlock(&ino->i_lock);
      busy = 1;
      continue;
    }
    ino->i_state |= I_FREEING;
    inode_lru_list_del(ino);
    spin_unlock(&ino->i_lock);
    list_add(&ino->i_lru, &dispose);
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
  return busy;
}

namespace {

lru_status inode_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t* lru_lock, void* arg) {
  auto* freeable = static_cast<list_head*>(arg);
  struct inode* ino = container_of(item, struct inode, i_lru);
  if (!spin_trylock(&ino->i_lock)) return LRU_SKIP;
  // In use or dirty: it leaves the list; the last iput puts it back when clean.
  if (atomic_read(&ino->i_count) || (ino->i_state & ~I_REFERENCED)) {
    list_lru_isolate(lru, &ino->i_lru);
    spin_unlock(&ino->i_lock);
    percpu_count_add(nr_unused, -1l);
    return LRU_REMOVED;
  }
  // Used since it came here: one more pass.
  if (ino->i_state & I_REFERENCED) {
    ino->i_state &= ~I_REFERENCED;
    spin_unlock(&ino->i_lock);
    return LRU_ROTATE;
  }
  if (inode_has_buffers(ino) || ino->i_data.nrpages) {
    __iget(ino);
    spin_unlock(&ino->i_lock);
    spin_unlock(lru_lock);
    if (remove_inode_buffers(ino)) {
      unsigned long reap = invalidate_mapping_pages(&ino->i_data, 0, ~0ul);
      if (current_is_kswapd())
        count_vm_events(KSWAPD_INODESTEAL, reap);
      else
        count_vm_events(PGINODESTEAL, reap);
      if (current->reclaim_state_) current->reclaim_state_->reclaimed_slab += reap;
    }
    iput(ino);
    spin_lock(lru_lock);
    return LRU_RETRY;
  }
  WARN_ON(ino->i_state & I_NEW);
  ino->i_state |= I_FREEING;
  list_lru_isolate_move(lru, &ino->i_lru, freeable);
  spin_unlock(&ino->i_lock);
  percpu_count_add(nr_unused, -1l);
  return LRU_REMOVED;
}

}  // namespace

long prune_icache_sb(super_block* sb, shrink_control* sc) {
  LIST_HEAD(freeable);
  unsigned long nr = sc->nr_to_scan;
  long freed = static_cast<long>(list_lru_walk_node(&sb->s_inode_lru, sc->nid, inode_lru_isolate, &freeable, &nr));
  sc->nr_to_scan = nr;
  dispose_list(&freeable);
  return freed;
}

// --- Link counts ---------------------------------------------------------------------

void drop_nlink(struct inode* ino) {
  WARN_ON(ino->i_nlink == 0);
  ino->i_nlink--;
  if (!ino->i_nlink) ino->i_sb->s_remove_count.fetch_add(1, mo::relaxed);
}

void clear_nlink(struct inode* ino) {
  if (ino->i_nlink) {
    ino->i_nlink = 0;
    ino->i_sb->s_remove_count.fetch_add(1, mo::relaxed);
  }
}

void set_nlink(struct inode* ino, unsigned nlink) {
  if (!nlink) {
    clear_nlink(ino);
  } else {
    if (ino->i_nlink == 0) ino->i_sb->s_remove_count.fetch_sub(1, mo::relaxed);
    ino->i_nlink = nlink;
  }
}

void inc_nlink(struct inode* ino) {
  if (unlikely(ino->i_nlink == 0)) {
    WARN_ON(!(ino->i_state & I_LINKABLE));
    ino->i_sb->s_remove_count.fetch_sub(1, mo::relaxed);
  }
  ino->i_nlink++;
}

// --- Device inodes and small helpers -------------------------------------------------

void init_special_inode(struct inode* ino, umode_t mode, dev_t rdev) {
  ino->i_mode = mode;
  if (S_ISCHR(mode)) {
    ino->i_fop = &def_chr_fops;
    ino->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    ino->i_fop = &def_blk_fops;
    ino->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    ino->i_fop = &pipefifo_fops;
  } else if (S_ISSOCK(mode)) {
    // Sockets get their operations when bound.
  } else {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, ino->i_sb->s_id,
           ino->i_ino);
  }
}

void inode_dio_wait(struct inode* ino) {
  if (!atomic_read(&ino->i_dio_count)) return;
  wait_queue_head* wq = bit_waitqueue(&ino->i_state, __I_DIO_WAKEUP);
  wait_bit_queue q;
  init_wait_bit_queue(&q, &ino->i_state, __I_DIO_WAKEUP);
  do {
    prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&ino->i_dio_count)) schedule();
  } while (atomic_read(&ino->i_dio_count));
  finish_wait(wq, &q.wait);
}

void inode_dio_end(struct inode* ino) {
  if (atomic_dec_and_test(&ino->i_dio_count)) wake_up_bit(&ino->i_state, __I_DIO_WAKEUP);
}

void lock_two_nondirectories(struct inode* a, struct inode* b) {
  if (a > b) {
    struct inode* t = a;
    a = b;
    b = t;
  }
  if (a && !S_ISDIR(a->i_mode)) inode_lock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_lock(b);
}

void unlock_two_nondirectories(struct inode* a, struct inode* b) {
  if (a && !S_ISDIR(a->i_mode)) inode_unlock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_unlock(b);
}

unsigned long bmap(struct inode* ino, unsigned long block) {
  address_space* mapping = ino->i_mapping;
  if (mapping->a_ops && mapping->a_ops->bmap) return mapping->a_ops->bmap(mapping, block);
  return 0;
}

int inode_needs_sync(struct inode* ino) {
  if (IS_SYNC_INODE(ino)) return 1;
  if (S_ISDIR(ino->i_mode) && ((ino->i_sb->s_flags & MS_DIRSYNC) || (ino->i_flags & S_DIRSYNC))) return 1;
  return 0;
}

void inode_set_flags(struct inode* ino, unsigned flags, unsigned mask) {
  WARN_ON_ONCE(flags & ~mask);
  unsigned old = __atomic_load_n(&ino->i_flags, __ATOMIC_RELAXED);
  unsigned next;
  do {
    next = (old & ~mask) | flags;
  } while (!__atomic_compare_exchange_n(&ino->i_flags, &old, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

unsigned long get_nr_dirty_inodes() {
  long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
  return nr_dirty > 0 ? static_cast<unsigned long>(nr_dirty) : 0;
}

int proc_nr_inodes(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  inodes_stat.nr_inodes = static_cast<unsigned long>(get_nr_inodes());
  inodes_stat.nr_unused = static_cast<unsigned long>(get_nr_inodes_unused());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// --- Start-up ------------------------------------------------------------------------

int set_ihash_entries(char* str) {
  if (!str) return 0;
  ihash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

void inode_init_early() {
  int flags = slab_is_available() ? 0 : HASH_EARLY;
  inode_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
      "Inode-cache", sizeof(hlist_head), ihash_entries, 14, flags, &i_hash_shift, &i_hash_mask, 0, 0));
  for (unsigned i = 0; i <= i_hash_mask; i++) INIT_HLIST_HEAD(&inode_hashtable[i]);
}

void inode_init() {
  inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
                                   [](void* p) { inode_init_once(static_cast<struct inode*>(p)); });
}

}  // namespace krevo

// Super blocks: finding or making the instance of a file system a mount asks for, the
// umount lock that serialises every state change of an instance, active references
// (mounts) against passive ones (walkers), shutdown, walks and look-ups, the per-instance
// shrinker and anonymous device numbers. Freezing and remounting follow at the end.
#include <new>

#include <krevo/backing-dev.h>
#include <krevo/capability.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/genhd.h>
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/user_namespace.h>
#include <krevo/workqueue.h>
#include "internal.h"

namespace krevo {

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

namespace {

constexpr const char* sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};
lock_class_key sb_writers_key[SB_FREEZE_LEVELS];
const super_operations default_op = {};

// x * numer / denom without overflowing the product.
constexpr unsigned long mult_frac(unsigned long x, unsigned long numer, unsigned long denom) {
  return (x / denom) * numer + ((x % denom) * numer) / denom;
}
static_assert(mult_frac(0xffffffffu, 100, 100) == 0xffffffffu);

super_block* sb_of(shrinker* s) { return container_of(s, super_block, s_shrink); }

unsigned long super_cache_count(shrinker* shrink, shrink_control* sc) {
  super_block* sb = sb_of(shrink);
  // No lock: the instance cannot go while its shrinker is registered, and a racy count
  // only steers reclaim.
  unsigned long total = 0;
  if (sb->s_op->nr_cached_objects) total = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
  total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  return vfs_pressure_ratio(total);
}

unsigned long super_cache_scan(shrinker* shrink, shrink_control* sc) {
  super_block* sb = sb_of(shrink);
  // Reclaim on behalf of a file system's own allocation would deadlock on its locks.
  if (!(sc->gfp_mask & __GFP_FS)) return SHRINK_STOP;
  if (!trylock_super(sb)) return SHRINK_STOP;
  unsigned long fs_objects = 0;
  if (sb->s_op->nr_cached_objects) fs_objects = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  unsigned long total = dentries + inodes + fs_objects + 1;
  unsigned long scan = sc->nr_to_scan;
  dentries = mult_frac(scan, dentries, total);
  inodes = mult_frac(scan, inodes, total);
  fs_objects = mult_frac(scan, fs_objects, total);
  // Entries first: their references pin inodes.
  sc->nr_to_scan = dentries + 1;
  long freed = prune_dcache_sb(sb, sc);
  sc->nr_to_scan = inodes + 1;
  freed += prune_icache_sb(sb, sc);
  if (fs_objects) {
    sc->nr_to_scan = fs_objects + 1;
    freed += sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return static_cast<unsigned long>(freed);
}

void free_writers(super_block* s) {
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&s->s_writers.rw_sem[i]);
}

void destroy_super_work(work_struct* work) {
  super_block* s = container_of(work, super_block, destroy_work);
  free_writers(s);
  kfree(s);
}

void destroy_super_rcu(rcu_head* head) {
  super_block* s = container_of(head, super_block, rcu);
  INIT_WORK(&s->destroy_work, destroy_super_work);
  schedule_work(&s->destroy_work);
}

// The record's last passive reference went (or it was never published).
void destroy_super(super_block* s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  WARN_ON(!list_empty(&s->s_mounts));
  kfree(s->s_subtype);
  kfree(s->s_options);
  call_rcu(&s->rcu, destroy_super_rcu);
}

// A new record, its umount lock held for writing.
super_block* alloc_super(fs_type* type, int flags, user_namespace* user_ns) {
  void* mem = kzalloc(sizeof(super_block), GFP_USER);
  if (!mem) return nullptr;
  super_block* s = new (mem) super_block{};
  INIT_LIST_HEAD(&s->s_mounts);
  INIT_LIST_HEAD(&s->s_list);
  s->s_user_ns = user_ns;
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], &sb_writers_key[i])) goto fail;
  }
  init_waitqueue_head(&s->s_writers.wait_unfrozen);
  s->s_bdi = &noop_backing_dev_info;
  s->s_flags = static_cast<unsigned long>(flags) & ~MS_SUBMOUNT;
  INIT_HLIST_NODE(&s->s_instances);
  INIT_HLIST_BL_HEAD(&s->s_anon);
  mutex_init(&s->s_sync_lock);
  INIT_LIST_HEAD(&s->s_inodes);
  spin_lock_init(&s->s_inode_list_lock);
  INIT_LIST_HEAD(&s->s_inodes_wb);
  spin_lock_init(&s->s_inode_wblist_lock);
  if (list_lru_init(&s->s_dentry_lru)) goto fail;
  if (list_lru_init(&s->s_inode_lru)) goto fail;
  s->s_count = 1;
  atomic_set(&s->s_active, 1);
  mutex_init(&s->s_vfs_rename_mutex);
  init_rwsem(&s->s_umount);
  down_write(&s->s_umount);
  mutex_init(&s->s_dquot_dqio_mutex);
  s->s_maxbytes = MAX_NON_LFS;
  s->s_op = &default_op;
  s->s_time_gran = 1000000000;
  s->cleancache_poolid = -1;
  s->s_shrink.seeks = DEFAULT_SEEKS;
  s->s_shrink.scan_objects = super_cache_scan;
  s->s_shrink.count_objects = super_cache_count;
  s->s_shrink.batch = 1024;
  s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
  return s;
fail:
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  free_writers(s);
  kfree(s);
  return nullptr;
}

// A record that never reached the lists.
void destroy_unused_super(super_block* s) {
  up_write(&s->s_umount);
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  kfree(s->s_subtype);
  free_writers(s);
  kfree(s);
}

void __put_super(super_block* s) {
  if (!--s->s_count) {
    list_del_init(&s->s_list);
    destroy_super(s);
  }
}

// Called with sb_lock held; returns with it dropped. True with an active reference and
// s_umount held for writing; false when the instance is being torn down.
bool grab_super(super_block* s) {
  s->s_count++;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
    put_super(s);
    return true;
  }
  up_write(&s->s_umount);
  put_super(s);
  return false;
}

bool alive(const super_block* s) { return !hlist_unhashed(&s->s_instances); }

int compare_single(super_block*, void*) { return 1; }

// The anonymous numbers: the lowest free one not below the start, never 0.
DEFINE_IDA(unnamed_dev_ida);
DEFINE_SPINLOCK(unnamed_dev_lock);
int unnamed_dev_start = 1;

// The fill step of mount_nodev and its kin: on failure the only active reference goes.
dentry* fill_new(super_block* s, int flags, void* data, fill_super_t fill) {
  int error = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
  if (error) {
    deactivate_locked_super(s);
    return ERR_PTR<dentry>(error);
  }
  s->s_flags |= MS_ACTIVE;
  return dentry_get(s->s_root);
}

}  // namespace

void reset_anon_bdevs() {
  ida_init(&unnamed_dev_ida);
  unnamed_dev_start = 1;
}

unsigned long vfs_pressure_ratio(unsigned long val) {
  return mult_frac(val, static_cast<unsigned long>(sysctl_vfs_cache_pressure), 100);
}

void put_super(super_block* sb) {
  SpinLockGuard g(sb_lock);
  __put_super(sb);
}

void deactivate_locked_super(super_block* s) {
  fs_type* fs = s->s_type;
  if (atomic_dec_and_test(&s->s_active)) {
    unregister_shrinker(&s->s_shrink);
    fs->kill_sb(s);
    // The lists are empty after the shutdown; freeing them waits for nothing.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_filesystem(fs);
    put_super(s);
  } else {
    up_write(&s->s_umount);
  }
}

void deactivate_super(super_block* s) {
  if (!atomic_add_unless(&s->s_active, -1, 1)) {
    down_write(&s->s_umount);
    deactivate_locked_super(s);
  }
}

void generic_shutdown_super(super_block* sb) {
  const super_operations* sop = sb->s_op;
  if (sb->s_root) {
    shrink_dcache_for_umount(sb);
    sync_filesystem(sb);
    sb->s_flags &= ~MS_ACTIVE;
    fsnotify_unmount_inodes(sb);
    evict_inodes(sb);
    if (sb->s_dio_done_wq) {
      destroy_workqueue(sb->s_dio_done_wq);
      sb->s_dio_done_wq = nullptr;
    }
    if (sop->put_super) sop->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  spin_lock(&sb_lock);
  hlist_del_init(&sb->s_instances);
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
}

super_block* sget_userns(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*),
                         int flags, user_namespace* user_ns, void* data) {
  if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !(type->fs_flags & FS_USERNS_MOUNT) &&
      !capable(CAP_SYS_ADMIN))
    return ERR_PTR<super_block>(-EPERM);
  super_block* s = nullptr;
  int err;
retry:
  spin_lock(&sb_lock);
  if (test) {
    super_block* old;
    hlist_for_each_entry(old, &type->fs_supers, s_instances) {
      if (!test(old, data)) continue;
      if (user_ns != old->s_user_ns) {
        spin_unlock(&sb_lock);
        if (s) destroy_unused_super(s);
        return ERR_PTR<super_block>(-EBUSY);
      }
      if (!grab_super(old)) goto retry;
      if (s) destroy_unused_super(s);
      return old;
    }
  }
  if (!s) {
    spin_unlock(&sb_lock);
    s = alloc_super(type, flags & ~MS_SUBMOUNT, user_ns);
    if (!s) return ERR_PTR<super_block>(-ENOMEM);
    goto retry;
  }
  err = set(s, data);
  if (err) {
    spin_unlock(&sb_lock);
    destroy_unused_super(s);
    return ERR_PTR<super_block>(err);
  }
  s->s_type = type;
  strlcpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  spin_unlock(&sb_lock);
  get_filesystem(type);
  // The shrinker only adds reclaim; an instance without one still works.
  (void)register_shrinker(&s->s_shrink);
  return s;
}

super_block* sget(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*), int flags,
                  void* data) {
  if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !capable(CAP_SYS_ADMIN)) return ERR_PTR<super_block>(-EPERM);
  return sget_userns(type, test, set, flags, &init_user_ns, data);
}

int get_anon_bdev(dev_t* p) {
  int dev, error;
  while (true) {
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error) unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error != -EAGAIN) break;
  }
  if (error) return -EAGAIN;
  if (dev >= (1 << MINORBITS)) {
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev) unnamed_dev_start = dev;
    spin_unlock(&unnamed_dev_lock);
    return -EMFILE;
  }
  *p = MKDEV(0, static_cast<unsigned>(dev));
  return 0;
}

void free_anon_bdev(dev_t dev) {
  int slot = static_cast<int>(MINOR(dev));
  SpinLockGuard g(unnamed_dev_lock);
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start) unnamed_dev_start = slot;
}

int set_anon_super(super_block* s, void*) { return get_anon_bdev(&s->s_dev); }

void kill_anon_super(super_block* sb) {
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(super_block* sb) {
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

void kill_block_super(super_block* sb) {
  // No block device is ever opened for an instance yet (mount_bdev refuses); the
  // release of the device joins the shutdown when block-device files exist.
  generic_shutdown_super(sb);
}

int ns_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

int ns_set_super(super_block* sb, void* data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

dentry* mount_bdev(fs_type*, int, const char*, void*, fill_super_t) {
  // Opening a block device by path comes with block-device files.
  return ERR_PTR<dentry>(-ENODEV);
}

dentry* mount_nodev(fs_type* type, int flags, void* data, fill_super_t fill) {
  super_block* s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_PTR<dentry>(PTR_ERR(s));
  return fill_new(s, flags, data, fill);
}

dentry* mount_single(fs_type* type, int flags, void* data, fill_super_t fill) {
  super_block* s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_PTR<dentry>(PTR_ERR(s));
  if (!s->s_root) return fill_new(s, flags, data, fill);
  // Later mounts of the one instance remount it; their answer is not checked.
  (void)do_remount_sb(s, flags, data, 0);
  return dentry_get(s->s_root);
}

dentry* mount_ns(fs_type* type, int flags, void* data, void* ns, user_namespace* user_ns, fill_super_t fill) {
  if (!(flags & MS_KERNMOUNT) && !ns_capable(user_ns, CAP_SYS_ADMIN)) return ERR_PTR<dentry>(-EPERM);
  super_block* sb = sget_userns(type, ns_test_super, ns_set_super, flags, user_ns, ns);
  if (IS_ERR(sb)) return ERR_PTR<dentry>(PTR_ERR(sb));
  if (!sb->s_root) return fill_new(sb, flags, data, fill);
  return dentry_get(sb->s_root);
}

dentry* mount_fs(fs_type* type, int flags, const char* name, void* data) {
  dentry* root = type->mount(type, flags, name, data);
  if (IS_ERR(root)) return root;
  super_block* sb = root->d_sb;
  BUG_ON(!sb);
  WARN_ON(!sb->s_bdi);
  sb->s_flags |= MS_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
       static_cast<long long>(sb->s_maxbytes));
  up_write(&sb->s_umount);
  return root;
}

bool trylock_super(super_block* sb) {
  if (down_read_trylock(&sb->s_umount)) {
    if (alive(sb) && sb->s_root && (sb->s_flags & MS_BORN)) return true;
    up_read(&sb->s_umount);
  }
  return false;
}

void drop_super(super_block* sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

void drop_super_exclusive(super_block* sb) {
  up_write(&sb->s_umount);
  put_super(sb);
}

namespace {

// Walks the instances (all, or those of one type), calling f on each set-up, born one
// with s_umount held for reading (or writing).
template <typename Next>
void walk_supers(Next&& each, bool exclusive, void (*f)(super_block*, void*), void* arg) {
  super_block* p = nullptr;
  spin_lock(&sb_lock);
  each([&](super_block* sb) {
    if (!alive(sb)) return;
    sb->s_count++;
    spin_unlock(&sb_lock);
    if (exclusive) down_write(&sb->s_umount); else down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & MS_BORN)) f(sb, arg);
    if (exclusive) up_write(&sb->s_umount); else up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    // The current one stays referenced so that its link is valid for the next step.
    if (p) __put_super(p);
    p = sb;
  });
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
}

void walk_all_supers(bool exclusive, void (*f)(super_block*, void*), void* arg) {
  walk_supers(
      [](auto&& visit) {
        for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next)
          visit(list_entry(l, super_block, s_list));
      },
      exclusive, f, arg);
}

// The first alive instance that matches, with a passive reference and s_umount held
// (set up and born), or null.
template <typename Match>
super_block* find_super(Match&& match, bool excl, bool thawed) {
  while (true) {
    super_block* found = nullptr;
    spin_lock(&sb_lock);
    super_block* sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
      if (alive(sb) && match(sb)) {
        found = sb;
        break;
      }
    }
    if (!found) {
      spin_unlock(&sb_lock);
      return nullptr;
    }
    found->s_count++;
    spin_unlock(&sb_lock);
    if (excl) down_write(&found->s_umount); else down_read(&found->s_umount);
    if (found->s_root && (found->s_flags & MS_BORN)) {
      if (!thawed || found->s_writers.frozen == SB_UNFROZEN) return found;
      if (excl) up_write(&found->s_umount); else up_read(&found->s_umount);
      wait_event(found->s_writers.wait_unfrozen, [&] { return found->s_writers.frozen == SB_UNFROZEN; });
      put_super(found);
      continue;
    }
    if (excl) up_write(&found->s_umount); else up_read(&found->s_umount);
    put_super(found);
  }
}

}  // namespace

void iterate_supers(void (*f)(super_block*, void*), void* arg) { walk_all_supers(false, f, arg); }

void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg) {
  walk_supers(
      [type](auto&& visit) {
        for (hlist_node* n = type->fs_supers.first; n; n = n->next)
          visit(hlist_entry(n, super_block, s_instances));
      },
      false, f, arg);
}

super_block* get_super(block_device* bdev) {
  if (!bdev) return nullptr;
  return find_super([bdev](super_block* sb) { return sb->s_bdev == bdev; }, false, false);
}

super_block* get_super_thawed(block_device* bdev) {
  if (!bdev) return nullptr;
  return find_super([bdev](super_block* sb) { return sb->s_bdev == bdev; }, false, true);
}

super_block* get_super_exclusive_thawed(block_device* bdev) {
  if (!bdev) return nullptr;
  return find_super([bdev](super_block* sb) { return sb->s_bdev == bdev; }, true, true);
}

super_block* user_get_super(dev_t dev) {
  return find_super([dev](super_block* sb) { return sb->s_dev == dev; }, false, false);
}

super_block* get_active_super(block_device* bdev) {
  if (!bdev) return nullptr;
restart:
  spin_lock(&sb_lock);
  super_block* sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!alive(sb)) continue;
    if (sb->s_bdev == bdev) {
      if (!grab_super(sb)) goto restart;
      up_write(&sb->s_umount);
      return sb;
    }
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

// --- Freezing and remounting --------------------------------------------------------

int __sb_start_write(super_block* sb, int level, bool wait) {
  percpu_rw_semaphore* sem = &sb->s_writers.rw_sem[level - 1];
  if (wait) {
    percpu_down_read(sem);
    return 1;
  }
  return percpu_down_read_trylock(sem);
}

void __sb_end_write(super_block* sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

namespace {

void sb_wait_write(super_block* sb, int level) { percpu_down_write(&sb->s_writers.rw_sem[level - 1]); }

// Levels are released in reverse: 3, 2, 1.
void sb_freeze_unlock(super_block* sb) {
  for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--) percpu_up_write(&sb->s_writers.rw_sem[level]);
}

}  // namespace

int freeze_super(super_block* sb) {
  atomic_inc(&sb->s_active);
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & MS_BORN)) {
    // Its mount failed while this waited: nothing to freeze, and no thaw will come to
    // drop the reference taken above, so it goes now.
    deactivate_locked_super(sb);
    return 0;
  }
  if (sb->s_flags & MS_RDONLY) {
    // Nothing to write back; the reference stays until the thaw.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }
  sb->s_writers.frozen = SB_FREEZE_WRITE;
  // Writers hold level 1 and may want s_umount: wait for them without it.
  up_write(&sb->s_umount);
  sb_wait_write(sb, SB_FREEZE_WRITE);
  down_write(&sb->s_umount);
  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
  sync_filesystem(sb);
  sb->s_writers.frozen = SB_FREEZE_FS;
  sb_wait_write(sb, SB_FREEZE_FS);
  if (sb->s_op->freeze_fs) {
    int ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      sb->s_writers.frozen = SB_UNFROZEN;
      sb_freeze_unlock(sb);
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

int thaw_super(super_block* sb) {
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (sb->s_flags & MS_RDONLY) {
    sb->s_writers.frozen = SB_UNFROZEN;
  } else {
    if (sb->s_op->unfreeze_fs) {
      int error = sb->s_op->unfreeze_fs(sb);
      if (error) {
        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
        up_write(&sb->s_umount);
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return 0;
}

int do_remount_sb(super_block* sb, int flags, void* data, int force) {
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  // A read-only device (bdev_read_only) comes with block-device files; no instance has one.
  bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
  if (remount_ro) {
    if (!hlist_empty(&sb->s_pins)) {
      up_write(&sb->s_umount);
      group_pin_kill(&sb->s_pins);
      down_write(&sb->s_umount);
      if (!sb->s_root) return 0;
      if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
      remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    }
  }
  shrink_dcache_sb(sb);
  if (remount_ro) {
    if (force) {
      sb->s_readonly_remount = 1;
      smp_wmb();
    } else {
      int retval = sb_prepare_remount_readonly(sb);
      if (retval) return retval;
    }
  }
  if (sb->s_op->remount_fs) {
    int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char*>(data));
    if (retval) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return retval;
      }
      WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
    }
  }
  sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (static_cast<unsigned long>(flags) & MS_RMT_MASK);
  smp_wmb();
  sb->s_readonly_remount = 0;
  // Dropping a read-only device's clean pages (invalidate_bdev) comes with block devices.
  return 0;
}

namespace {

void remount_one_ro(super_block* sb, void*) {
  if (sb->s_bdev && !(sb->s_flags & MS_RDONLY)) (void)do_remount_sb(sb, MS_RDONLY, nullptr, 1);
}

void do_emergency_remount(work_struct* work) {
  walk_all_supers(true, remount_one_ro, nullptr);
  kfree(work);
  printk("Emergency Remount complete\n");
}

}  // namespace

void emergency_remount() {
  auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (work) {
    INIT_WORK(work, do_emergency_remount);
    schedule_work(work);
  }
}

}  // namespace krevo

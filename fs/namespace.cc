// Mounts: the record and its identifiers, the two hash tables, mount points, look-ups,
// per-processor reference and writer counts with the deferred final release, write
// access and the read-only switch, kernel-internal mounts, and the changes of a tree's
// shape (attaching, cloning, copying, unmounting, expiry).
#include <new>

#include <krevo/capability.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/fsnotify.h>
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/nsproxy.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>
#include <krevo/workqueue.h>
#include "internal.h"
#include "pnode.h"

namespace krevo {

seqlock_t mount_lock;
rw_semaphore namespace_sem;
int sysctl_mount_max = 100000;
u64 event;
hlist_head unmounted;
delayed_work delayed_mntput_work;

hlist_head* mount_hashtable;
hlist_head* mountpoint_hashtable;
unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

namespace {

unsigned long mhash_entries, mphash_entries;
kmem_cache* mnt_cache;

DEFINE_IDA(mnt_id_ida);
DEFINE_SPINLOCK(mnt_id_lock);
int mnt_id_start = 0;
DEFINE_IDA(mnt_group_ida);
int mnt_group_start = 1;

llist_head delayed_mntput_list;

inline void lock_mount_hash() { write_seqlock(&mount_lock); }
inline void unlock_mount_hash() { write_sequnlock(&mount_lock); }

// Records are aligned to at least this; the hashes drop the always-zero low bits.
constexpr unsigned long kHashUnit = 64;

hlist_head* m_hash(vfsmount* mnt, const dentry* d) {
  unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / kHashUnit;
  tmp += reinterpret_cast<unsigned long>(d) / kHashUnit;
  tmp = tmp + (tmp >> m_hash_shift);
  return &mount_hashtable[tmp & m_hash_mask];
}

hlist_head* mp_hash(const dentry* d) {
  unsigned long tmp = reinterpret_cast<unsigned long>(d) / kHashUnit;
  tmp = tmp + (tmp >> mp_hash_shift);
  return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// The lowest free number not below *start, which then moves past it.
int alloc_lowest(ida* ida, int* start, spinlock_t* lock, int* out) {
  int res;
  do {
    if (!ida_pre_get(ida, GFP_KERNEL)) return -ENOMEM;
    if (lock) spin_lock(lock);
    res = ida_get_new_above(ida, *start, out);
    if (!res) *start = *out + 1;
    if (lock) spin_unlock(lock);
  } while (res == -EAGAIN);
  return res;
}

void release_lowest(ida* ida, int* start, spinlock_t* lock, int id) {
  if (lock) spin_lock(lock);
  ida_remove(ida, id);
  if (*start > id) *start = id;
  if (lock) spin_unlock(lock);
}

int mnt_alloc_id(mount* m) { return alloc_lowest(&mnt_id_ida, &mnt_id_start, &mnt_id_lock, &m->mnt_id); }
void mnt_free_id(mount* m) { release_lowest(&mnt_id_ida, &mnt_id_start, &mnt_id_lock, m->mnt_id); }

inline void mnt_add_count(mount* m, int n) {
  __atomic_fetch_add(&this_cpu_ptr(m->mnt_pcp)->mnt_count, n, __ATOMIC_RELAXED);
}
inline void mnt_add_writers(mount* m, int n) {
  __atomic_fetch_add(&this_cpu_ptr(m->mnt_pcp)->mnt_writers, n, __ATOMIC_RELAXED);
}

template <typename Field>
int sum_pcp(mount* m, Field field) {
  int sum = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) sum += __atomic_load_n(&(__per_cpu_ptr(m->mnt_pcp, cpu)->*field), __ATOMIC_RELAXED);
  return sum;
}

void free_mount_record(mount* m) {
  kfree_const(m->mnt_devname);
  free_percpu(m->mnt_pcp);
  kmem_cache_free(mnt_cache, m);
}

void delayed_free_vfsmnt(rcu_head* head) { free_mount_record(container_of(head, mount, mnt_rcu)); }

void drop_mountpoint(fs_pin* p);

// Clears a mount point's mark and frees it once its last user went (mount_lock held).
void __put_mountpoint(mountpoint* mp) {
  if (!--mp->m_count) {
    dentry* d = mp->m_dentry;
    BUG_ON(!hlist_empty(&mp->m_list));
    spin_lock(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&d->d_lockref.lock);
    hlist_del(&mp->m_hash);
    kfree(mp);
  }
}

// --- Tree changes ------------------------------------------------------------------

// The caller's mount name space (a task without a proxy of its own has the initial one).
mnt_namespace* current_mnt_ns() {
  const nsproxy* n = current->nsproxy ? current->nsproxy : &init_nsproxy;
  return n->mnt_ns;
}

void touch_mnt_namespace(mnt_namespace* ns) {
  if (ns) {
    ns->event = ++event;
    wake_up_interruptible(&ns->poll);
  }
}

void __touch_mnt_namespace(mnt_namespace* ns) {
  if (ns && ns->event != event) {
    ns->event = event;
    wake_up_interruptible(&ns->poll);
  }
}

void unhash_mnt(mount* m) {
  m->mnt_parent = m;
  m->mnt_mountpoint = m->mnt.mnt_root;
  list_del_init(&m->mnt_child);
  hlist_del_init_rcu(&m->mnt_hash);
  hlist_del_init(&m->mnt_mp_list);
  __put_mountpoint(m->mnt_mp);
  m->mnt_mp = nullptr;
}

// Detaches the mount, its former mount point kept (with its reference) until its pin
// drops it.
void umount_mnt(mount* m) {
  m->mnt_ex_mountpoint = m->mnt_mountpoint;
  unhash_mnt(m);
}

void detach_mnt(mount* m, path* old_path) {
  old_path->dentry = m->mnt_mountpoint;
  old_path->mnt = &m->mnt_parent->mnt;
  unhash_mnt(m);
}

void mnt_set_mountpoint(mount* parent, mountpoint* mp, mount* child) {
  mp->m_count++;
  mnt_add_count(parent, 1);
  child->mnt_mountpoint = dentry_get(mp->m_dentry);
  child->mnt_parent = parent;
  child->mnt_mp = mp;
  hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

void __attach_mnt(mount* m, mount* parent) {
  hlist_add_head_rcu(&m->mnt_hash, m_hash(&parent->mnt, m->mnt_mountpoint));
  list_add_tail(&m->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount* m, mount* parent, mountpoint* mp) {
  mnt_set_mountpoint(parent, mp, m);
  __attach_mnt(m, parent);
}

void mnt_change_mountpoint(mount* parent, mountpoint* mp, mount* m) {
  mountpoint* old_mp = m->mnt_mp;
  dentry* old_mountpoint = m->mnt_mountpoint;
  mount* old_parent = m->mnt_parent;
  list_del_init(&m->mnt_child);
  hlist_del_init(&m->mnt_mp_list);
  hlist_del_init_rcu(&m->mnt_hash);
  attach_mnt(m, parent, mp);
  __put_mountpoint(old_mp);
  // Never the entry's last reference: its own mount point record still refers to it.
  spin_lock(&old_mountpoint->d_lockref.lock);
  old_mountpoint->d_lockref.count--;
  spin_unlock(&old_mountpoint->d_lockref.lock);
  mnt_add_count(old_parent, -1);
}

void commit_tree(mount* m) {
  mount* parent = m->mnt_parent;
  BUG_ON(parent == m);
  mnt_namespace* n = parent->mnt_ns;
  LIST_HEAD(head);
  list_add_tail(&head, &m->mnt_list);
  mount* it;
  list_for_each_entry(it, &head, mnt_list) it->mnt_ns = n;
  if (n) {
    list_splice_tail(&head, &n->list);
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;
  } else {
    list_del_init(&head);
  }
  __attach_mnt(m, parent);
  touch_mnt_namespace(n);
}

// The next mount of root's subtree after p in tree order, or null.
mount* next_mnt(mount* p, mount* root) {
  list_head* next = p->mnt_mounts.next;
  if (next == &p->mnt_mounts) {
    while (true) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts) break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, mount, mnt_child);
}

mount* skip_mnt_tree(mount* p) {
  list_head* prev = p->mnt_mounts.prev;
  while (prev != &p->mnt_mounts) {
    p = list_entry(prev, mount, mnt_child);
    prev = p->mnt_mounts.prev;
  }
  return p;
}

}  // namespace

// Takes the subtree of m out of its tree (namespace_sem and mount_lock held).
void umount_tree(mount* m, int how) {
  LIST_HEAD(tmp_list);
  if (how & UMOUNT_PROPAGATE) propagate_mount_unlock(m);
  for (mount* p = m; p; p = next_mnt(p, m)) {
    p->mnt.mnt_flags |= MNT_UMOUNT;
    list_move(&p->mnt_list, &tmp_list);
  }
  mount* p;
  list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
  if (how & UMOUNT_PROPAGATE) propagate_umount(&tmp_list);
  while (!list_empty(&tmp_list)) {
    p = list_first_entry(&tmp_list, mount, mnt_list);
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    mnt_namespace* ns = p->mnt_ns;
    if (ns) {
      ns->mounts--;
      __touch_mnt_namespace(ns);
    }
    p->mnt_ns = nullptr;
    if (how & UMOUNT_SYNC) p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
    bool disconnect;
    if (how & UMOUNT_SYNC) disconnect = true;
    else if (!mnt_has_parent(p)) disconnect = true;
    else if (!(p->mnt_parent->mnt.mnt_flags & MNT_UMOUNT)) disconnect = true;
    else if (how & UMOUNT_CONNECTED) disconnect = false;
    else disconnect = !(p->mnt.mnt_flags & MNT_LOCKED);
    pin_insert_group(&p->mnt_umount, &p->mnt_parent->mnt, disconnect ? &unmounted : nullptr);
    if (mnt_has_parent(p)) {
      mnt_add_count(p->mnt_parent, -1);
      if (!disconnect) list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
      else umount_mnt(p);
    }
    change_mnt_propagation(p, MS_PRIVATE_PROPAGATION);
  }
}

namespace {

void drop_mountpoint(fs_pin* p) {
  mount* m = container_of(p, mount, mnt_umount);
  dput(m->mnt_ex_mountpoint);
  pin_remove(p);
  mntput(&m->mnt);
}

void cleanup_mnt(mount* m) {
  // Writers left now were never dropped; the count is only reported.
  WARN_ON(mnt_get_writers(m));
  if (unlikely(!hlist_empty(&m->mnt_pins))) mnt_pin_kill(m);
  fsnotify_vfsmount_delete(&m->mnt);
  dput(m->mnt.mnt_root);
  deactivate_super(m->mnt.mnt_sb);
  mnt_free_id(m);
  call_rcu(&m->mnt_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(callback_head* head) { cleanup_mnt(container_of(head, mount, mnt_twork)); }

void delayed_mntput(work_struct*) {
  llist_node* node = llist_del_all(&delayed_mntput_list);
  while (node) {
    llist_node* next = node->next;
    cleanup_mnt(container_of(node, mount, mnt_llist));
    node = next;
  }
}

void mntput_no_expire(mount* m) {
  rcu_read_lock();
  mnt_add_count(m, -1);
  // Attached (or a long-term kernel mount): this cannot have been the last reference.
  if (likely(READ_ONCE(m->mnt_ns))) {
    rcu_read_unlock();
    return;
  }
  lock_mount_hash();
  if (mnt_get_count(m) || (m->mnt.mnt_flags & MNT_DOOMED)) {
    rcu_read_unlock();
    unlock_mount_hash();
    return;
  }
  m->mnt.mnt_flags |= MNT_DOOMED;
  rcu_read_unlock();
  list_del(&m->mnt_instance);
  mount* p;
  mount* tmp;
  list_for_each_entry_safe(p, tmp, &m->mnt_mounts, mnt_child) umount_mnt(p);
  unlock_mount_hash();
  if (likely(!(m->mnt.mnt_flags & MNT_INTERNAL))) {
    task_struct* task = current;
    if (likely(!(task->flags & PF_KTHREAD))) {
      init_task_work(&m->mnt_twork, __cleanup_mnt);
      if (!task_work_add(task, &m->mnt_twork, true)) return;
    }
    if (llist_add(&m->mnt_llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
    return;
  }
  cleanup_mnt(m);
}

}  // namespace

// --- References ---------------------------------------------------------------------

vfsmount* mntget(vfsmount* m) {
  if (m) mnt_add_count(real_mount(m), 1);
  return m;
}

void mntput(vfsmount* m) {
  if (m) {
    mount* mnt = real_mount(m);
    if (unlikely(mnt->mnt_expiry_mark)) mnt->mnt_expiry_mark = 0;
    mntput_no_expire(mnt);
  }
}

int mnt_get_count(mount* m) { return sum_pcp(m, &mnt_pcpu::mnt_count); }
int mnt_get_writers(mount* m) { return sum_pcp(m, &mnt_pcpu::mnt_writers); }

void flush_delayed_mntput() { delayed_mntput(nullptr); }

void path_get(const path* p) {
  mntget(p->mnt);
  dentry_get(p->dentry);
}

void path_put(const path* p) {
  dput(p->dentry);
  mntput(p->mnt);
}

// --- Identifiers ---------------------------------------------------------------------

int mnt_alloc_group_id(mount* m) {
  return alloc_lowest(&mnt_group_ida, &mnt_group_start, nullptr, &m->mnt_group_id);
}

void mnt_release_group_id(mount* m) {
  release_lowest(&mnt_group_ida, &mnt_group_start, nullptr, m->mnt_group_id);
  m->mnt_group_id = 0;
}

void cleanup_group_ids(mount* m, mount* stop) {
  for (mount* p = m; p != stop; p = next_mnt(p, m)) {
    if (p->mnt_group_id && !IS_MNT_SHARED(p)) mnt_release_group_id(p);
  }
}

int invent_group_ids(mount* m, bool recurse) {
  for (mount* p = m; p; p = recurse ? next_mnt(p, m) : nullptr) {
    if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
      int err = mnt_alloc_group_id(p);
      if (err) {
        cleanup_group_ids(m, p);
        return err;
      }
    }
  }
  return 0;
}

// --- Records -------------------------------------------------------------------------

mount* alloc_vfsmnt(const char* name) {
  void* mem = kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
  if (!mem) return nullptr;
  mount* m = new (mem) mount{};
  if (mnt_alloc_id(m)) goto out_free_cache;
  if (name) {
    m->mnt_devname = kstrdup_const(name, GFP_KERNEL);
    if (!m->mnt_devname) goto out_free_id;
  }
  m->mnt_pcp = alloc_percpu<mnt_pcpu>();
  if (!m->mnt_pcp) goto out_free_devname;
  this_cpu_ptr(m->mnt_pcp)->mnt_count = 1;
  INIT_HLIST_NODE(&m->mnt_hash);
  INIT_LIST_HEAD(&m->mnt_child);
  INIT_LIST_HEAD(&m->mnt_mounts);
  INIT_LIST_HEAD(&m->mnt_list);
  INIT_LIST_HEAD(&m->mnt_expire);
  INIT_LIST_HEAD(&m->mnt_share);
  INIT_LIST_HEAD(&m->mnt_slave_list);
  INIT_LIST_HEAD(&m->mnt_slave);
  INIT_LIST_HEAD(&m->mnt_instance);
  INIT_HLIST_NODE(&m->mnt_mp_list);
  INIT_HLIST_HEAD(&m->mnt_fsnotify_marks);
  INIT_HLIST_HEAD(&m->mnt_pins);
  init_fs_pin(&m->mnt_umount, drop_mountpoint);
  return m;
out_free_devname:
  kfree_const(m->mnt_devname);
out_free_id:
  mnt_free_id(m);
out_free_cache:
  kmem_cache_free(mnt_cache, m);
  return nullptr;
}

void free_vfsmnt(mount* m) {
  mnt_free_id(m);
  free_mount_record(m);
}

vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data) {
  if (!type) return ERR_PTR<vfsmount>(-ENODEV);
  mount* m = alloc_vfsmnt(name);
  if (!m) return ERR_PTR<vfsmount>(-ENOMEM);
  if (flags & MS_KERNMOUNT) m->mnt.mnt_flags = MNT_INTERNAL;
  dentry* root = mount_fs(type, flags, name, data);
  if (IS_ERR(root)) {
    free_vfsmnt(m);
    return ERR_PTR<vfsmount>(PTR_ERR(root));
  }
  m->mnt.mnt_root = root;
  m->mnt.mnt_sb = root->d_sb;
  m->mnt_mountpoint = root;
  m->mnt_parent = m;
  lock_mount_hash();
  list_add_tail(&m->mnt_instance, &root->d_sb->s_mounts);
  unlock_mount_hash();
  return &m->mnt;
}

vfsmount* vfs_submount(const dentry* mp, fs_type* type, const char* name, void* data) {
  // Every instance belongs to the initial user name space here.
  (void)mp;
  return vfs_kern_mount(type, MS_SUBMOUNT, name, data);
}

vfsmount* kern_mount_data(fs_type* type, void* data) {
  vfsmount* m = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
  if (!IS_ERR(m)) real_mount(m)->mnt_ns = MNT_NS_INTERNAL;
  return m;
}

void kern_unmount(vfsmount* m) {
  if (!IS_ERR_OR_NULL(m)) {
    real_mount(m)->mnt_ns = nullptr;
    synchronize_rcu();
    mntput(m);
  }
}

// --- Write access ----------------------------------------------------------------------

bool __mnt_is_readonly(const vfsmount* m) {
  return (m->mnt_flags & MNT_READONLY) || (m->mnt_sb->s_flags & MS_RDONLY);
}

int __mnt_want_write(vfsmount* m) {
  mount* mnt = real_mount(m);
  preempt_disable();
  mnt_add_writers(mnt, 1);
  // Counted first, then the hold looked at: a read-only switch sees either the writer
  // or this writer sees its hold.
  smp_mb();
  while (READ_ONCE(m->mnt_flags) & MNT_WRITE_HOLD) cpu_relax();
  smp_rmb();
  int ret = 0;
  if (READ_ONCE(m->mnt_sb->s_readonly_remount) || __mnt_is_readonly(m)) {
    mnt_add_writers(mnt, -1);
    ret = -EROFS;
  }
  preempt_enable();
  return ret;
}

int mnt_want_write(vfsmount* m) {
  sb_start_write(m->mnt_sb);
  int ret = __mnt_want_write(m);
  if (ret) sb_end_write(m->mnt_sb);
  return ret;
}

int mnt_clone_write(vfsmount* m) {
  if (__mnt_is_readonly(m)) return -EROFS;
  preempt_disable();
  mnt_add_writers(real_mount(m), 1);
  preempt_enable();
  return 0;
}

int __mnt_want_write_file(filp* f) {
  if (!(f->mode & FM_WRITER)) return __mnt_want_write(f->path.mnt);
  return mnt_clone_write(f->path.mnt);
}

int mnt_want_write_file(filp* f) {
  sb_start_write(f->path.mnt->mnt_sb);
  int ret = __mnt_want_write_file(f);
  if (ret) sb_end_write(f->path.mnt->mnt_sb);
  return ret;
}

void __mnt_drop_write(vfsmount* m) {
  preempt_disable();
  mnt_add_writers(real_mount(m), -1);
  preempt_enable();
}

void mnt_drop_write(vfsmount* m) {
  __mnt_drop_write(m);
  sb_end_write(m->mnt_sb);
}

void __mnt_drop_write_file(filp* f) { __mnt_drop_write(f->path.mnt); }
void mnt_drop_write_file(filp* f) { mnt_drop_write(f->path.mnt); }

int mnt_make_readonly(mount* m) {
  int ret = 0;
  lock_mount_hash();
  m->mnt.mnt_flags |= MNT_WRITE_HOLD;
  smp_mb();
  if (mnt_get_writers(m) > 0) ret = -EBUSY;
  else m->mnt.mnt_flags |= MNT_READONLY;
  smp_wmb();
  m->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return ret;
}

void __mnt_unmake_readonly(mount* m) {
  lock_mount_hash();
  m->mnt.mnt_flags &= ~MNT_READONLY;
  unlock_mount_hash();
}

int sb_prepare_remount_readonly(super_block* sb) {
  if (sb->s_remove_count.load(mo::relaxed)) return -EBUSY;
  int err = 0;
  lock_mount_hash();
  mount* m;
  list_for_each_entry(m, &sb->s_mounts, mnt_instance) {
    if (!(m->mnt.mnt_flags & MNT_READONLY)) {
      m->mnt.mnt_flags |= MNT_WRITE_HOLD;
      smp_mb();
      if (mnt_get_writers(m) > 0) {
        err = -EBUSY;
        break;
      }
    }
  }
  // An unlinked file may have been opened while the writers were counted.
  if (!err && sb->s_remove_count.load(mo::relaxed)) err = -EBUSY;
  if (!err) {
    sb->s_readonly_remount = 1;
    smp_wmb();
  }
  list_for_each_entry(m, &sb->s_mounts, mnt_instance) m->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return err;
}

// --- Look-ups --------------------------------------------------------------------------

mount* __lookup_mnt(vfsmount* parent, const dentry* d) {
  hlist_head* head = m_hash(parent, d);
  mount* p;
  hlist_for_each_entry_rcu(p, head, mnt_hash) {
    if (&p->mnt_parent->mnt == parent && p->mnt_mountpoint == d) return p;
  }
  return nullptr;
}

int __legitimize_mnt(vfsmount* bastard, unsigned seq) {
  if (read_seqretry(&mount_lock, seq)) return 1;
  if (!bastard) return 0;
  mount* m = real_mount(bastard);
  mnt_add_count(m, 1);
  smp_mb();
  if (likely(!read_seqretry(&mount_lock, seq))) return 0;
  if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
    // A synchronous unmount waits for readers like us: the count goes straight back.
    mnt_add_count(m, -1);
    return 1;
  }
  return -1;
}

bool legitimize_mnt(vfsmount* bastard, unsigned seq) {
  int res = __legitimize_mnt(bastard, seq);
  if (likely(!res)) return true;
  if (unlikely(res < 0)) {
    rcu_read_unlock();
    mntput(bastard);
    rcu_read_lock();
  }
  return false;
}

vfsmount* lookup_mnt(const path* p) {
  rcu_read_lock();
  vfsmount* m;
  unsigned seq;
  do {
    seq = read_seqbegin(&mount_lock);
    mount* child = __lookup_mnt(p->mnt, p->dentry);
    m = child ? &child->mnt : nullptr;
  } while (!legitimize_mnt(m, seq));
  rcu_read_unlock();
  return m;
}

bool path_is_mountpoint(const path* p) {
  if (!d_mountpoint(p->dentry)) return false;
  rcu_read_lock();
  bool res;
  unsigned seq;
  do {
    seq = read_seqbegin(&mount_lock);
    mount* m = __lookup_mnt(p->mnt, p->dentry);
    res = m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT);
  } while (read_seqretry(&mount_lock, seq));
  rcu_read_unlock();
  return res;
}

bool __is_local_mountpoint(dentry* d) {
  mnt_namespace* ns = current_mnt_ns();
  if (!ns) return false;
  bool found = false;
  down_read(&namespace_sem);
  mount* m;
  list_for_each_entry(m, &ns->list, mnt_list) {
    if (m->mnt_mountpoint == d) {
      found = true;
      break;
    }
  }
  up_read(&namespace_sem);
  return found;
}

// --- Mount points ----------------------------------------------------------------------

mountpoint* lookup_mountpoint(dentry* d) {
  hlist_head* chain = mp_hash(d);
  mountpoint* mp;
  hlist_for_each_entry(mp, chain, m_hash) {
    if (mp->m_dentry == d) {
      // A removed entry cannot take new mounts.
      if (d_unlinked(d)) return ERR_PTR<mountpoint>(-ENOENT);
      mp->m_count++;
      return mp;
    }
  }
  return nullptr;
}

mountpoint* get_mountpoint(dentry* d) {
  mountpoint* mp = nullptr;
  mountpoint* n = nullptr;
  int ret;
  while (true) {
    if (d_mountpoint(d)) {
      read_seqlock_excl(&mount_lock);
      mp = lookup_mountpoint(d);
      read_sequnlock_excl(&mount_lock);
      if (mp) break;
    }
    if (!n) {
      n = static_cast<mountpoint*>(kmalloc(sizeof(mountpoint), GFP_KERNEL));
      if (!n) return ERR_PTR<mountpoint>(-ENOMEM);
    }
    ret = d_set_mounted(d);
    if (ret == -EBUSY) continue;  // marked by someone else first: look it up
    mp = ERR_PTR<mountpoint>(ret);
    if (ret) break;
    read_seqlock_excl(&mount_lock);
    n->m_dentry = d;
    n->m_count = 1;
    hlist_add_head(&n->m_hash, mp_hash(d));
    INIT_HLIST_HEAD(&n->m_list);
    read_sequnlock_excl(&mount_lock);
    mp = n;
    n = nullptr;
    break;
  }
  kfree(n);
  return mp;
}

void put_mountpoint(mountpoint* mp) { __put_mountpoint(mp); }

void namespace_lock() { down_write(&namespace_sem); }

void namespace_unlock() {
  hlist_head head;
  hlist_move_list(&unmounted, &head);
  up_write(&namespace_sem);
  if (likely(hlist_empty(&head))) return;
  synchronize_rcu();
  group_pin_kill(&head);
}

mountpoint* lock_mount(path* p) {
  dentry* d = p->dentry;
retry:
  inode_lock(d->d_inode);
  if (unlikely(cant_mount(d))) {
    inode_unlock(d->d_inode);
    return ERR_PTR<mountpoint>(-ENOENT);
  }
  namespace_lock();
  vfsmount* m = lookup_mnt(p);
  if (likely(!m)) {
    mountpoint* mp = get_mountpoint(d);
    if (IS_ERR(mp)) {
      namespace_unlock();
      inode_unlock(d->d_inode);
    }
    return mp;
  }
  namespace_unlock();
  inode_unlock(p->dentry->d_inode);
  path_put(p);
  p->mnt = m;
  d = p->dentry = dentry_get(m->mnt_root);
  goto retry;
}

void unlock_mount(mountpoint* where) {
  dentry* d = where->m_dentry;
  read_seqlock_excl(&mount_lock);
  put_mountpoint(where);
  read_sequnlock_excl(&mount_lock);
  namespace_unlock();
  inode_unlock(d->d_inode);
}

// --- Tree changes, continued -------------------------------------------------------------

int count_mounts(mnt_namespace* ns, mount* m) {
  unsigned max = static_cast<unsigned>(READ_ONCE(sysctl_mount_max));
  unsigned mounts = 0;
  for (mount* p = m; p; p = next_mnt(p, m)) mounts++;
  unsigned old = ns->mounts, pending = ns->pending_mounts;
  unsigned sum = old + pending;
  if (sum < old || sum > max || mounts > max - sum) return -ENOSPC;
  ns->pending_mounts = pending + mounts;
  return 0;
}

int attach_recursive_mnt(mount* source, mount* dest, mountpoint* dest_mp, path* parent_path) {
  HLIST_HEAD(tree_list);
  mnt_namespace* ns = dest->mnt_ns;
  int err;
  mountpoint* smp = get_mountpoint(source->mnt.mnt_root);
  if (IS_ERR(smp)) return static_cast<int>(PTR_ERR(smp));
  if (!parent_path && ns) {
    err = count_mounts(ns, source);
    if (err) goto out;
  }
  if (IS_MNT_SHARED(dest)) {
    err = invent_group_ids(source, true);
    if (err) goto out;
    err = propagate_mnt(dest, dest_mp, source, &tree_list);
    lock_mount_hash();
    if (err) {
      while (!hlist_empty(&tree_list)) {
        mount* child = hlist_entry(tree_list.first, mount, mnt_hash);
        if (child->mnt_parent->mnt_ns) child->mnt_parent->mnt_ns->pending_mounts = 0;
        hlist_del_init(&child->mnt_hash);
        umount_tree(child, UMOUNT_SYNC);
      }
      unlock_mount_hash();
      cleanup_group_ids(source, nullptr);
      goto out;
    }
    for (mount* p = source; p; p = next_mnt(p, source)) {
      p->mnt.mnt_flags |= MNT_SHARED;
      p->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
  } else {
    lock_mount_hash();
  }
  if (parent_path) {
    detach_mnt(source, parent_path);
    attach_mnt(source, dest, dest_mp);
    touch_mnt_namespace(source->mnt_ns);
  } else {
    mnt_set_mountpoint(dest, dest_mp, source);
    commit_tree(source);
  }
  while (!hlist_empty(&tree_list)) {
    mount* child = hlist_entry(tree_list.first, mount, mnt_hash);
    hlist_del_init(&child->mnt_hash);
    mount* q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
    if (q) mnt_change_mountpoint(child, smp, q);
    commit_tree(child);
  }
  put_mountpoint(smp);
  unlock_mount_hash();
  return 0;
out:
  if (ns) ns->pending_mounts = 0;
  read_seqlock_excl(&mount_lock);
  put_mountpoint(smp);
  read_sequnlock_excl(&mount_lock);
  return err;
}

int graft_tree(mount* m, mount* p, mountpoint* mp) {
  if (m->mnt.mnt_sb->s_flags & MS_NOUSER) return -EINVAL;
  if (d_is_dir(mp->m_dentry) != d_is_dir(m->mnt.mnt_root)) return -ENOTDIR;
  return attach_recursive_mnt(m, p, mp, nullptr);
}

int do_add_mount(mount* newmnt, path* p, int mnt_flags) {
  mnt_flags &= ~MNT_INTERNAL_FLAGS;
  mountpoint* mp = lock_mount(p);
  if (IS_ERR(mp)) return static_cast<int>(PTR_ERR(mp));
  mount* parent = real_mount(p->mnt);
  int err = -EINVAL;
  if (unlikely(!our_mnt(p->mnt))) {
    // An automount in a private name space may still go on a mount of it.
    if (!(mnt_flags & MNT_SHRINKABLE) || !parent->mnt_ns) goto unlock;
  }
  err = -EBUSY;
  if (p->mnt->mnt_sb == newmnt->mnt.mnt_sb && p->mnt->mnt_root == p->dentry) goto unlock;
  err = -EINVAL;
  if (d_is_symlink(newmnt->mnt.mnt_root)) goto unlock;
  newmnt->mnt.mnt_flags = mnt_flags;
  err = graft_tree(newmnt, parent, mp);
unlock:
  unlock_mount(mp);
  return err;
}

mount* clone_mnt(mount* old, dentry* root, int flag) {
  super_block* sb = old->mnt.mnt_sb;
  mount* m = alloc_vfsmnt(old->mnt_devname);
  if (!m) return ERR_PTR<mount>(-ENOMEM);
  if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)) m->mnt_group_id = 0;
  else m->mnt_group_id = old->mnt_group_id;
  if ((flag & CL_MAKE_SHARED) && !m->mnt_group_id) {
    int err = mnt_alloc_group_id(m);
    if (err) {
      free_vfsmnt(m);
      return ERR_PTR<mount>(err);
    }
  }
  m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
  if (flag & CL_UNPRIVILEGED) {
    m->mnt.mnt_flags |= MNT_LOCK_ATIME;
    if (m->mnt.mnt_flags & MNT_READONLY) m->mnt.mnt_flags |= MNT_LOCK_READONLY;
    if (m->mnt.mnt_flags & MNT_NODEV) m->mnt.mnt_flags |= MNT_LOCK_NODEV;
    if (m->mnt.mnt_flags & MNT_NOSUID) m->mnt.mnt_flags |= MNT_LOCK_NOSUID;
    if (m->mnt.mnt_flags & MNT_NOEXEC) m->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
    if (!((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))) m->mnt.mnt_flags |= MNT_LOCKED;
  }
  atomic_inc(&sb->s_active);
  m->mnt.mnt_sb = sb;
  m->mnt.mnt_root = dentry_get(root);
  m->mnt_mountpoint = m->mnt.mnt_root;
  m->mnt_parent = m;
  lock_mount_hash();
  list_add_tail(&m->mnt_instance, &sb->s_mounts);
  unlock_mount_hash();
  if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
    list_add(&m->mnt_slave, &old->mnt_slave_list);
    m->mnt_master = old;
    m->mnt.mnt_flags &= ~MNT_SHARED;
  } else if (!(flag & CL_PRIVATE)) {
    if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old)) list_add(&m->mnt_share, &old->mnt_share);
    if (IS_MNT_SLAVE(old)) list_add(&m->mnt_slave, &old->mnt_slave);
    m->mnt_master = old->mnt_master;
  } else {
    m->mnt.mnt_flags &= ~MNT_SHARED;
  }
  if (flag & CL_MAKE_SHARED) {
    m->mnt.mnt_flags |= MNT_SHARED;
    m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
  }
  if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&m->mnt_expire, &old->mnt_expire);
  return m;
}

namespace {

// Whether the entry is a mount-name-space file (none exist before the name-space file
// system).
bool is_mnt_ns_file(dentry*) { return false; }

}  // namespace

mount* copy_tree(mount* m, dentry* d, int flag) {
  if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(m)) return ERR_PTR<mount>(-EINVAL);
  if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(d)) return ERR_PTR<mount>(-EINVAL);
  mount* res = clone_mnt(m, d, flag);
  if (IS_ERR(res)) return res;
  mount* q = res;
  q->mnt_mountpoint = m->mnt_mountpoint;
  mount* p = m;
  mount* r;
  list_for_each_entry(r, &m->mnt_mounts, mnt_child) {
    if (!is_subdir(r->mnt_mountpoint, d)) continue;
    for (mount* s = r; s; s = next_mnt(s, r)) {
      if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
          (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
        s = skip_mnt_tree(s);
        continue;
      }
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      mount* parent = q;
      q = clone_mnt(p, p->mnt.mnt_root, flag);
      if (IS_ERR(q)) {
        lock_mount_hash();
        umount_tree(res, UMOUNT_SYNC);
        unlock_mount_hash();
        return q;
      }
      lock_mount_hash();
      list_add_tail(&q->mnt_list, &res->mnt_list);
      attach_mnt(q, parent, p->mnt_mp);
      unlock_mount_hash();
    }
  }
  return res;
}

void __detach_mounts(dentry* d) {
  namespace_lock();
  lock_mount_hash();
  mountpoint* mp = lookup_mountpoint(d);
  if (IS_ERR_OR_NULL(mp)) goto out_unlock;
  event++;
  while (!hlist_empty(&mp->m_list)) {
    mount* m = hlist_entry(mp->m_list.first, mount, mnt_mp_list);
    if (m->mnt.mnt_flags & MNT_UMOUNT) {
      hlist_add_head(&m->mnt_umount.s_list, &unmounted);
      umount_mnt(m);
    } else {
      umount_tree(m, UMOUNT_CONNECTED);
    }
  }
  put_mountpoint(mp);
out_unlock:
  unlock_mount_hash();
  namespace_unlock();
}

void detach_mounts(dentry* d) {
  if (!d_mountpoint(d)) return;
  __detach_mounts(d);
}

void mnt_set_expiry(vfsmount* m, list_head* expiry_list) {
  namespace_lock();
  list_add_tail(&real_mount(m)->mnt_expire, expiry_list);
  namespace_unlock();
}

void mark_mounts_for_expiry(list_head* mounts) {
  if (list_empty(mounts)) return;
  LIST_HEAD(graveyard);
  namespace_lock();
  lock_mount_hash();
  mount* m;
  mount* next;
  list_for_each_entry_safe(m, next, mounts, mnt_expire) {
    if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) || propagate_mount_busy(m, 1)) continue;
    list_move(&m->mnt_expire, &graveyard);
  }
  while (!list_empty(&graveyard)) {
    m = list_first_entry(&graveyard, mount, mnt_expire);
    touch_mnt_namespace(m->mnt_ns);
    umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
  }
  unlock_mount_hash();
  namespace_unlock();
}

int finish_automount(vfsmount* m, path* p) {
  mount* mnt = real_mount(m);
  BUG_ON(mnt_get_count(mnt) < 2);
  if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == p->dentry) {
    mntput(m);
    mntput(m);
    return -ELOOP;
  }
  int err = do_add_mount(mnt, p, p->mnt->mnt_flags | MNT_SHRINKABLE);
  if (!err) return 0;
  if (!list_empty(&mnt->mnt_expire)) {
    namespace_lock();
    list_del_init(&mnt->mnt_expire);
    namespace_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

// --- Queries ---------------------------------------------------------------------------

bool path_is_under(const path* a, const path* b) {
  read_seqlock_excl(&mount_lock);
  mount* m = real_mount(a->mnt);
  dentry* d = a->dentry;
  bool res;
  while (true) {
    if (&m->mnt == b->mnt) {
      res = is_subdir(d, b->dentry);
      break;
    }
    if (!mnt_has_parent(m)) {
      res = false;
      break;
    }
    d = m->mnt_mountpoint;
    m = m->mnt_parent;
  }
  read_sequnlock_excl(&mount_lock);
  return res;
}

bool is_path_reachable(mount* m, dentry* d, const path* root) {
  while (&m->mnt != root->mnt && mnt_has_parent(m)) {
    d = m->mnt_mountpoint;
    m = m->mnt_parent;
  }
  return &m->mnt == root->mnt && is_subdir(d, root->dentry);
}

bool may_umount_tree(vfsmount* m) {
  BUG_ON(!m);
  mount* mnt = real_mount(m);
  int actual = 0, minimum = 0;
  lock_mount_hash();
  for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
    actual += mnt_get_count(p);
    minimum += 2;
  }
  unlock_mount_hash();
  return actual <= minimum;
}

bool may_umount(vfsmount* m) {
  down_read(&namespace_sem);
  lock_mount_hash();
  bool ret = !propagate_mount_busy(real_mount(m), 2);
  unlock_mount_hash();
  up_read(&namespace_sem);
  return ret;
}

bool our_mnt(vfsmount* m) {
  mnt_namespace* ns = current_mnt_ns();
  return ns && real_mount(m)->mnt_ns == ns;
}

bool current_chrooted() {
  mnt_namespace* ns = current_mnt_ns();
  if (!ns || !ns->root || !current->fs) return false;
  path ns_root = {&ns->root->mnt, ns->root->mnt.mnt_root};
  path_get(&ns_root);
  while (d_mountpoint(ns_root.dentry)) {
    vfsmount* over = lookup_mnt(&ns_root);
    if (!over) break;
    path_put(&ns_root);
    ns_root.mnt = over;
    ns_root.dentry = dentry_get(over->mnt_root);
  }
  path fs_root;
  get_fs_root(current->fs, &fs_root);
  bool chrooted = !path_equal(&fs_root, &ns_root);
  path_put(&fs_root);
  path_put(&ns_root);
  return chrooted;
}

bool mnt_may_suid(vfsmount* m) {
  return !(m->mnt_flags & MNT_NOSUID) && our_mnt(m);
}

// --- Start-up ----------------------------------------------------------------------------

int set_mhash_entries(char* str) {
  if (!str) return 0;
  mhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

int set_mphash_entries(char* str) {
  if (!str) return 0;
  mphash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

void mnt_init() {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  int flags = slab_is_available() ? 0 : HASH_EARLY;
  mount_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
      "Mount-cache", sizeof(hlist_head), mhash_entries, 19, flags, &m_hash_shift, &m_hash_mask, 0, 0));
  mountpoint_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
      "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, flags, &mp_hash_shift, &mp_hash_mask, 0, 0));
  if (!mount_hashtable || !mountpoint_hashtable) panic("Failed to allocate mount hash table\n");
  for (unsigned u = 0; u <= m_hash_mask; u++) INIT_HLIST_HEAD(&mount_hashtable[u]);
  for (unsigned u = 0; u <= mp_hash_mask; u++) INIT_HLIST_HEAD(&mountpoint_hashtable[u]);
  // Start-up state (a test board starts the kernel's records afresh).
  ida_init(&mnt_id_ida);
  mnt_id_start = 0;
  ida_init(&mnt_group_ida);
  mnt_group_start = 1;
  INIT_HLIST_HEAD(&unmounted);
  delayed_mntput_list.first = nullptr;
  reset_anon_bdevs();
  init_rwsem(&namespace_sem);
  INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
}

// Interim mount call of process 1 (weak: the full system call replaces it): a new
// mount of a type on a directory; moves, binds, remounts and propagation changes are
// refused with -EINVAL.
[[gnu::weak]] long sys_mount(char __user* dev_name, char __user* dir_name, char __user* type,
                             unsigned long flags, void __user* data) {
  if (flags & (MS_REMOUNT | MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
    return -EINVAL;
  if (!type) return -EINVAL;
  fs_type* t = get_fs_type(reinterpret_cast<const char*>(type));
  if (!t) return -ENODEV;
  path p;
  int err = kern_path(reinterpret_cast<const char*>(dir_name), LKF_FOLLOW | LKF_DIRECTORY, &p);
  if (!err) {
    vfsmount* m = vfs_kern_mount(t, static_cast<int>(flags), reinterpret_cast<const char*>(dev_name), data);
    if (IS_ERR(m)) {
      err = static_cast<int>(PTR_ERR(m));
    } else {
      int mnt_flags = (flags & MS_RDONLY) ? MNT_READONLY : 0;
      err = do_add_mount(real_mount(m), &p, mnt_flags);
      if (err) mntput(m);
    }
    path_put(&p);
  }
  put_filesystem(t);
  return err;
}

}  // namespace krevo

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
#include <krevo/kernfs.h>
#include <krevo/kobject.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/nsproxy.h>
#include <krevo/namei.h>
#include <krevo/percpu.h>
#include <krevo/proc_fs.h>
#include <krevo/uaccess.h>
#include <krevo/user_namespace.h>
#include <krevo/cred.h>
#include <krevo/atomic64.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>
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

}  // namespace

void mnt_set_mountpoint(mount* parent, mountpoint* mp, mount* child) {
  mp->m_count++;
  mnt_add_count(parent, 1);
  child->mnt_mountpoint = dentry_get(mp->m_dentry);
  child->mnt_parent = parent;
  child->mnt_mp = mp;
  hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

namespace {

void __attach_mnt(mount* m, mount* parent) {
  hlist_add_head_rcu(&m->mnt_hash, m_hash(&parent->mnt, m->mnt_mountpoint));
  list_add_tail(&m->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount* m, mount* parent, mountpoint* mp) {
  mnt_set_mountpoint(parent, mp, m);
  __attach_mnt(m, parent);
}

}  // namespace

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

namespace {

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

// --- The mount calls ---------------------------------------------------------------------

namespace {

constexpr unsigned long kTaskSize = 0x80000000ul;  // the end of user space
constexpr size_t kOptionsSize = PAGE_SIZE;

// Whether the caller may change its name space's mounts.
bool may_mount() {
  mnt_namespace* ns = current_mnt_ns();
  return ns && ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

bool check_mnt(mount* m) { return m->mnt_ns == current_mnt_ns(); }

// The mount flags a request word asks for.
constexpr int request_to_mnt_flags(unsigned long flags) {
  int mnt_flags = 0;
  if (!(flags & MS_NOATIME)) mnt_flags |= MNT_RELATIME;
  if (flags & MS_NOSUID) mnt_flags |= MNT_NOSUID;
  if (flags & MS_NODEV) mnt_flags |= MNT_NODEV;
  if (flags & MS_NOEXEC) mnt_flags |= MNT_NOEXEC;
  if (flags & MS_NOATIME) mnt_flags |= MNT_NOATIME;
  if (flags & MS_NODIRATIME) mnt_flags |= MNT_NODIRATIME;
  if (flags & MS_STRICTATIME) mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
  if (flags & MS_RDONLY) mnt_flags |= MNT_READONLY;
  return mnt_flags;
}
static_assert(request_to_mnt_flags(0) == MNT_RELATIME);
static_assert(request_to_mnt_flags(MS_NOATIME | MS_RDONLY) == (MNT_NOATIME | MNT_READONLY));
static_assert(request_to_mnt_flags(MS_STRICTATIME | MS_NOATIME | MS_NOSUID) == MNT_NOSUID);

// A locked flag of the mount the new flags would drop.
bool drops_locked_flag(int have, int want) {
  if ((have & MNT_LOCK_READONLY) && !(want & MNT_READONLY)) return true;
  if ((have & MNT_LOCK_NODEV) && !(want & MNT_NODEV)) return true;
  if ((have & MNT_LOCK_NOSUID) && !(want & MNT_NOSUID)) return true;
  if ((have & MNT_LOCK_NOEXEC) && !(want & MNT_NOEXEC)) return true;
  return (have & MNT_LOCK_ATIME) && (have & MNT_ATIME_MASK) != (want & MNT_ATIME_MASK);
}

int change_mount_flags(vfsmount* m, unsigned long ms_flags) {
  bool readonly_request = ms_flags & MS_RDONLY;
  if (readonly_request == __mnt_is_readonly(m)) return 0;
  if (readonly_request) return mnt_make_readonly(real_mount(m));
  __mnt_unmake_readonly(real_mount(m));
  return 0;
}

int do_remount(path* p, unsigned long flags, int mnt_flags, void* data) {
  super_block* sb = p->mnt->mnt_sb;
  mount* m = real_mount(p->mnt);
  if (!check_mnt(m) || p->dentry != p->mnt->mnt_root) return -EINVAL;
  if (drops_locked_flag(m->mnt.mnt_flags, mnt_flags)) return -EPERM;
  down_write(&sb->s_umount);
  int err;
  if (flags & MS_BIND) {
    err = change_mount_flags(p->mnt, flags);
  } else if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
    err = -EPERM;
  } else {
    err = do_remount_sb(sb, static_cast<int>(flags), data, 0);
  }
  if (!err) {
    lock_mount_hash();
    m->mnt.mnt_flags = mnt_flags | (m->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK);
    touch_mnt_namespace(m->mnt_ns);
    unlock_mount_hash();
  }
  up_write(&sb->s_umount);
  return err;
}

// The source of a bind or a move, looked up following links.
int lookup_source(const char* name, path* p) {
  if (!name || !*name) return -EINVAL;
  return kern_path(name, LKF_FOLLOW | LKF_AUTOMOUNT, p);
}

bool has_locked_children(mount* m, dentry* d) {
  mount* child;
  list_for_each_entry(child, &m->mnt_mounts, mnt_child) {
    if (!is_subdir(child->mnt_mountpoint, d)) continue;
    if (child->mnt.mnt_flags & MNT_LOCKED) return true;
  }
  return false;
}

int do_loopback(path* p, const char* old_name, bool recurse) {
  path old_path;
  int err = lookup_source(old_name, &old_path);
  if (err) return err;
  mount* mnt;
  mount* old = real_mount(old_path.mnt);
  mount* parent;
  mountpoint* mp = lock_mount(p);
  err = static_cast<int>(PTR_ERR(mp));
  if (IS_ERR(mp)) goto out;
  parent = real_mount(p->mnt);
  err = -EINVAL;
  if (IS_MNT_UNBINDABLE(old)) goto out2;
  if (!check_mnt(parent)) goto out2;
  if (!check_mnt(old) && !is_mnt_ns_file(old_path.dentry)) goto out2;
  if (!recurse && has_locked_children(old, old_path.dentry)) goto out2;
  mnt = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, old_path.dentry, 0);
  if (IS_ERR(mnt)) {
    err = static_cast<int>(PTR_ERR(mnt));
    goto out2;
  }
  mnt->mnt.mnt_flags &= ~MNT_LOCKED;
  err = graft_tree(mnt, parent, mp);
  if (err) {
    lock_mount_hash();
    umount_tree(mnt, UMOUNT_SYNC);
    unlock_mount_hash();
  }
out2:
  unlock_mount(mp);
out:
  path_put(&old_path);
  return err;
}

constexpr unsigned long kPropagationTypes = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;

// The one propagation type of a request, or 0.
int flags_to_propagation_type(unsigned long flags) {
  unsigned long type = flags & ~(MS_REC | MS_SILENT);
  if ((type & ~kPropagationTypes) || !type || (type & (type - 1))) return 0;
  return static_cast<int>(type);
}

int do_change_type(path* p, unsigned long flags) {
  mount* m = real_mount(p->mnt);
  if (p->dentry != p->mnt->mnt_root) return -EINVAL;
  int type = flags_to_propagation_type(flags);
  if (!type) return -EINVAL;
  bool recurse = flags & MS_REC;
  namespace_lock();
  int err = 0;
  if (type == static_cast<int>(MS_SHARED)) err = invent_group_ids(m, recurse);
  if (!err) {
    lock_mount_hash();
    for (mount* q = m; q; q = recurse ? next_mnt(q, m) : nullptr) change_mnt_propagation(q, type);
    unlock_mount_hash();
  }
  namespace_unlock();
  return err;
}

bool tree_contains_unbindable(mount* m) {
  for (mount* p = m; p; p = next_mnt(p, m)) {
    if (IS_MNT_UNBINDABLE(p)) return true;
  }
  return false;
}

int do_move_mount(path* p, const char* old_name) {
  path old_path, parent_path;
  int err = lookup_source(old_name, &old_path);
  if (err) return err;
  mount* old = real_mount(old_path.mnt);
  mount* dest;
  mountpoint* mp = lock_mount(p);
  err = static_cast<int>(PTR_ERR(mp));
  if (IS_ERR(mp)) goto out;
  dest = real_mount(p->mnt);
  err = -EINVAL;
  if (!check_mnt(dest) || !check_mnt(old)) goto out1;
  if (old->mnt.mnt_flags & MNT_LOCKED) goto out1;
  if (old_path.dentry != old_path.mnt->mnt_root) goto out1;
  if (!mnt_has_parent(old)) goto out1;
  if (d_is_dir(p->dentry) != d_is_dir(old_path.dentry)) goto out1;
  if (IS_MNT_SHARED(old->mnt_parent)) goto out1;
  if (IS_MNT_SHARED(dest) && tree_contains_unbindable(old)) goto out1;
  err = -ELOOP;
  for (mount* q = dest; mnt_has_parent(q); q = q->mnt_parent) {
    if (q == old) goto out1;
  }
  if (dest == old) goto out1;
  err = attach_recursive_mnt(old, dest, mp, &parent_path);
  if (err) goto out1;
  list_del_init(&old->mnt_expire);
out1:
  unlock_mount(mp);
  if (!err) path_put(&parent_path);
out:
  path_put(&old_path);
  return err;
}

int do_new_mount(path* p, const char* fstype, unsigned long flags, int mnt_flags, const char* name, void* data) {
  if (!fstype) return -EINVAL;
  fs_type* type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  vfsmount* m = vfs_kern_mount(type, static_cast<int>(flags), name, data);
  if (!IS_ERR(m) && (type->fs_flags & FS_HAS_SUBTYPE) && !m->mnt_sb->s_subtype) {
    // "type.subtype": what follows the first dot names the instance's kind.
    const char* dot = strchr(fstype, '.');
    int err = 0;
    if (!dot) {
      m->mnt_sb->s_subtype = kstrdup("", GFP_KERNEL);
    } else if (!dot[1]) {
      err = -EINVAL;
    } else {
      m->mnt_sb->s_subtype = kstrdup(dot + 1, GFP_KERNEL);
    }
    if (!err && !m->mnt_sb->s_subtype) err = -ENOMEM;
    if (err) {
      mntput(m);
      m = ERR_PTR<vfsmount>(err);
    }
  }
  put_filesystem(type);
  if (IS_ERR(m)) return static_cast<int>(PTR_ERR(m));
  int err = do_add_mount(real_mount(m), p, mnt_flags);
  if (err) mntput(m);
  return err;
}

}  // namespace

void* copy_mount_options(const void __user* data) {
  if (!data) return nullptr;
  auto* copy = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!copy) return ERR_PTR<void>(-ENOMEM);
  // Up to the end of user space when the data starts in its last page.
  size_t size = static_cast<size_t>(kTaskSize - reinterpret_cast<unsigned long>(data));
  if (size > kOptionsSize) size = kOptionsSize;
  size_t done = 0;
  if (access_ok(data, size)) {
    const char __user* from = static_cast<const char __user*>(data);
    for (; done < size; done++) {
      char c;
      if (__get_user(c, from + done)) break;
      copy[done] = c;
    }
  }
  if (!done) {
    free_page(reinterpret_cast<unsigned long>(copy));
    return ERR_PTR<void>(-EFAULT);
  }
  memset(copy + done, 0, kOptionsSize - done);
  return copy;
}

char* copy_mount_string(const void __user* data) {
  return data ? strndup_user(static_cast<const char __user*>(data), PAGE_SIZE) : nullptr;
}

long do_mount(const char* dev_name, const char __user* dir_name, const char* type_page, unsigned long flags,
              void* data_page) {
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  if (data_page) static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;
  path p;
  int err = user_path_at(AT_FDCWD, dir_name, LKF_FOLLOW, &p);
  if (err) return err;
  int mnt_flags;
  if (!may_mount() || ((flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN))) {
    err = -EPERM;
    goto out;
  }
  mnt_flags = request_to_mnt_flags(flags);
  // A remount that asks nothing about access times keeps the mount's.
  if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
    mnt_flags = (mnt_flags & ~MNT_ATIME_MASK) | (p.mnt->mnt_flags & MNT_ATIME_MASK);
  }
  flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
             MS_KERNMOUNT | MS_STRICTATIME | MS_NOREMOTELOCK | MS_SUBMOUNT);
  if (flags & MS_REMOUNT) err = do_remount(&p, flags & ~MS_REMOUNT, mnt_flags, data_page);
  else if (flags & MS_BIND) err = do_loopback(&p, dev_name, flags & MS_REC);
  else if (flags & kPropagationTypes) err = do_change_type(&p, flags);
  else if (flags & MS_MOVE) err = do_move_mount(&p, dev_name);
  else err = do_new_mount(&p, type_page, flags, mnt_flags, dev_name, data_page);
out:
  path_put(&p);
  return err;
}

long sys_mount(const char __user* dev_name, const char __user* dir_name, const char __user* type,
               unsigned long flags, const void __user* data) {
  char* kernel_type = copy_mount_string(type);
  long ret = PTR_ERR(kernel_type);
  if (IS_ERR(kernel_type)) return ret;
  char* kernel_dev = copy_mount_string(dev_name);
  ret = PTR_ERR(kernel_dev);
  if (IS_ERR(kernel_dev)) goto out_type;
  {
    void* options = copy_mount_options(data);
    ret = PTR_ERR(options);
    if (IS_ERR(options)) goto out_dev;
    ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
    if (options) free_page(reinterpret_cast<unsigned long>(options));
  }
out_dev:
  kfree(kernel_dev);
out_type:
  kfree(kernel_type);
  return ret;
}

// --- Unmounting --------------------------------------------------------------------------

namespace {

// Moves the unused automounted mounts without children below parent to the graveyard
// (descending into automounted ones that have children); how many were found.
int select_submounts(mount* parent, list_head* graveyard) {
  mount* this_parent = parent;
  int found = 0;
  list_head* next;
repeat:
  next = this_parent->mnt_mounts.next;
resume:
  while (next != &this_parent->mnt_mounts) {
    mount* m = list_entry(next, mount, mnt_child);
    next = next->next;
    if (!(m->mnt.mnt_flags & MNT_SHRINKABLE)) continue;
    if (!list_empty(&m->mnt_mounts)) {
      this_parent = m;
      goto repeat;
    }
    if (!propagate_mount_busy(m, 1)) {
      list_move_tail(&m->mnt_expire, graveyard);
      found++;
    }
  }
  if (this_parent != parent) {
    next = this_parent->mnt_child.next;
    this_parent = this_parent->mnt_parent;
    goto resume;
  }
  return found;
}

void shrink_submounts(mount* m) {
  LIST_HEAD(graveyard);
  while (select_submounts(m, &graveyard)) {
    while (!list_empty(&graveyard)) {
      mount* p = list_first_entry(&graveyard, mount, mnt_expire);
      touch_mnt_namespace(p->mnt_ns);
      umount_tree(p, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
  }
}

int do_umount(mount* m, int flags) {
  super_block* sb = m->mnt.mnt_sb;
  if (flags & MNT_EXPIRE) {
    if (&m->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
    // Used by nobody but its parent and this call.
    lock_mount_hash();
    if (mnt_get_count(m) != 2) {
      unlock_mount_hash();
      return -EBUSY;
    }
    unlock_mount_hash();
    if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST)) return -EAGAIN;
  }
  if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
  // The caller's own root is not taken away: it becomes read-only instead.
  if (&m->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
    down_write(&sb->s_umount);
    int ret = 0;
    if (!(sb->s_flags & MS_RDONLY)) ret = do_remount_sb(sb, static_cast<int>(MS_RDONLY), nullptr, 0);
    up_write(&sb->s_umount);
    return ret;
  }
  namespace_lock();
  lock_mount_hash();
  event++;
  int retval;
  if (flags & MNT_DETACH) {
    if (!list_empty(&m->mnt_list)) umount_tree(m, UMOUNT_PROPAGATE);
    retval = 0;
  } else {
    shrink_submounts(m);
    retval = -EBUSY;
    if (!propagate_mount_busy(m, 2)) {
      if (!list_empty(&m->mnt_list)) umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
      retval = 0;
    }
  }
  unlock_mount_hash();
  namespace_unlock();
  return retval;
}

}  // namespace

long sys_umount(const char __user* name, int flags) {
  if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  if (!may_mount()) return -EPERM;
  unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : LKF_FOLLOW;
  path p;
  int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &p);
  if (retval) return retval;
  mount* m = real_mount(p.mnt);
  retval = -EINVAL;
  if (p.dentry != p.mnt->mnt_root || !check_mnt(m) || (m->mnt.mnt_flags & MNT_LOCKED)) goto out;
  retval = -EPERM;
  if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN)) goto out;
  retval = do_umount(m, flags);
out:
  // The expiry mark stays: a second MNT_EXPIRE call with no use in between unmounts.
  dput(p.dentry);
  mntput_no_expire(m);
  return retval;
}

long sys_oldumount(const char __user* name) { return sys_umount(name, 0); }

// --- Changing the root ------------------------------------------------------------------

long sys_pivot_root(const char __user* new_root, const char __user* put_old) {
  if (!may_mount()) return -EPERM;
  path new_path, old_path, root, parent_path, root_parent;
  int error = user_path_at(AT_FDCWD, new_root, LKF_FOLLOW | LKF_DIRECTORY, &new_path);
  if (error) return error;
  error = user_path_at(AT_FDCWD, put_old, LKF_FOLLOW | LKF_DIRECTORY, &old_path);
  if (error) {
    path_put(&new_path);
    return error;
  }
  get_fs_root(current->fs, &root);
  mount *new_mnt, *root_mnt, *old_mnt;
  mountpoint* old_mp = lock_mount(&old_path);
  mountpoint* root_mp = nullptr;
  error = static_cast<int>(PTR_ERR(old_mp));
  if (IS_ERR(old_mp)) goto out;
  error = -EINVAL;
  new_mnt = real_mount(new_path.mnt);
  root_mnt = real_mount(root.mnt);
  old_mnt = real_mount(old_path.mnt);
  if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent)) goto out4;
  if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) goto out4;
  if (new_mnt->mnt.mnt_flags & MNT_LOCKED) goto out4;
  error = -ENOENT;
  if (d_unlinked(new_path.dentry)) goto out4;
  error = -EBUSY;
  if (new_mnt == root_mnt || old_mnt == root_mnt) goto out4;
  error = -EINVAL;
  if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt)) goto out4;
  if (new_path.mnt->mnt_root != new_path.dentry || !mnt_has_parent(new_mnt)) goto out4;
  if (!is_path_reachable(old_mnt, old_path.dentry, &new_path)) goto out4;
  if (!is_path_reachable(new_mnt, new_path.dentry, &root)) goto out4;
  root_mp = root_mnt->mnt_mp;
  root_mp->m_count++;
  lock_mount_hash();
  detach_mnt(new_mnt, &parent_path);
  detach_mnt(root_mnt, &root_parent);
  if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
    new_mnt->mnt.mnt_flags |= MNT_LOCKED;
    root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
  }
  attach_mnt(root_mnt, old_mnt, old_mp);
  attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
  touch_mnt_namespace(current_mnt_ns());
  list_del_init(&new_mnt->mnt_expire);
  put_mountpoint(root_mp);
  unlock_mount_hash();
  chroot_fs_refs(&root, &new_path);
  error = 0;
out4:
  unlock_mount(old_mp);
  if (!error) {
    path_put(&root_parent);
    path_put(&parent_path);
  }
out:
  path_put(&root);
  path_put(&old_path);
  path_put(&new_path);
  return error;
}

// --- Mount name spaces -------------------------------------------------------------------

namespace {

atomic64_t mnt_ns_seq;

mnt_namespace* alloc_mnt_ns(user_namespace* user_ns) {
  ucounts* uc = inc_ucount(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
  if (!uc) return ERR_PTR<mnt_namespace>(-ENOSPC);
  auto* ns = static_cast<mnt_namespace*>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  if (!ns) {
    dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
    return ERR_PTR<mnt_namespace>(-ENOMEM);
  }
  int ret = proc_alloc_inum(&ns->ns.inum);
  if (ret) {
    kfree(ns);
    dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
    return ERR_PTR<mnt_namespace>(ret);
  }
  ns->ns.ops = &mntns_operations;
  ns->seq = static_cast<u64>(atomic64_add_return(1, &mnt_ns_seq));
  atomic_set(&ns->count, 1);
  INIT_LIST_HEAD(&ns->list);
  init_waitqueue_head(&ns->poll);
  ns->user_ns = user_ns;
  ns->ucounts = uc;
  return ns;
}

void free_mnt_ns(mnt_namespace* ns) {
  proc_free_inum(ns->ns.inum);
  dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
  kfree(ns);
}

}  // namespace

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs) {
  BUG_ON(!ns);
  get_mnt_ns(ns);
  if (likely(!(flags & CLONE_NEWNS))) return ns;
  put_mnt_ns(ns);
  mnt_namespace* new_ns = alloc_mnt_ns(user_ns);
  if (IS_ERR(new_ns)) return new_ns;
  namespace_lock();
  int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
  if (user_ns != ns->user_ns) copy_flags |= CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;
  mount* old = ns->root;
  mount* copy = copy_tree(old, old->mnt.mnt_root, copy_flags);
  if (IS_ERR(copy)) {
    namespace_unlock();
    free_mnt_ns(new_ns);
    return ERR_PTR<mnt_namespace>(PTR_ERR(copy));
  }
  new_ns->root = copy;
  list_add_tail(&new_ns->list, &copy->mnt_list);
  // The copy skips unbindable-free subtrees only when asked; walk both trees in step.
  vfsmount* rootmnt = nullptr;
  vfsmount* pwdmnt = nullptr;
  mount* p = old;
  mount* q = copy;
  while (p) {
    q->mnt_ns = new_ns;
    new_ns->mounts++;
    if (new_fs) {
      if (&p->mnt == new_fs->root.mnt) {
        new_fs->root.mnt = mntget(&q->mnt);
        rootmnt = &p->mnt;
      }
      if (&p->mnt == new_fs->pwd.mnt) {
        new_fs->pwd.mnt = mntget(&q->mnt);
        pwdmnt = &p->mnt;
      }
    }
    p = next_mnt(p, old);
    q = next_mnt(q, copy);
    if (!q) break;
    while (p->mnt.mnt_root != q->mnt.mnt_root) p = next_mnt(p, old);
  }
  namespace_unlock();
  if (rootmnt) mntput(rootmnt);
  if (pwdmnt) mntput(pwdmnt);
  return new_ns;
}

void put_mnt_ns(mnt_namespace* ns) {
  if (!atomic_dec_and_test(&ns->count)) return;
  if (ns->root) {
    namespace_lock();
    lock_mount_hash();
    umount_tree(ns->root, UMOUNT_SYNC);
    unlock_mount_hash();
    namespace_unlock();
  }
  free_mnt_ns(ns);
}

mnt_namespace* create_mnt_ns(vfsmount* m) {
  mnt_namespace* ns = alloc_mnt_ns(&init_user_ns);
  if (IS_ERR(ns)) {
    mntput(m);
    return ns;
  }
  mount* mnt = real_mount(m);
  mnt->mnt_ns = ns;
  ns->root = mnt;
  ns->mounts++;
  list_add(&mnt->mnt_list, &ns->list);
  return ns;
}

dentry* mount_subtree(vfsmount* m, const char* name) {
  mnt_namespace* ns = create_mnt_ns(m);
  if (IS_ERR(ns)) return ERR_PTR<dentry>(PTR_ERR(ns));
  path p;
  int err = vfs_path_lookup(m->mnt_root, m, name, LKF_FOLLOW | LKF_AUTOMOUNT, &p);
  put_mnt_ns(ns);
  if (err) return ERR_PTR<dentry>(err);
  super_block* s = p.mnt->mnt_sb;
  atomic_inc(&s->s_active);
  mntput(p.mnt);
  down_write(&s->s_umount);
  return p.dentry;
}

namespace {

ns_common* mntns_get(task_struct* task) {
  ns_common* ns = nullptr;
  task_lock(task);
  if (task->nsproxy && task->nsproxy->mnt_ns) {
    ns = &task->nsproxy->mnt_ns->ns;
    get_mnt_ns(task->nsproxy->mnt_ns);
  }
  task_unlock(task);
  return ns;
}

void mntns_put(ns_common* ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install(nsproxy* nsp, ns_common* ns) {
  fs_struct* fs = current->fs;
  mnt_namespace* mnt_ns = to_mnt_ns(ns);
  if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
      !ns_capable(current_user_ns(), CAP_SYS_ADMIN)) {
    return -EPERM;
  }
  if (!fs || fs->users != 1) return -EINVAL;
  get_mnt_ns(mnt_ns);
  if (nsp->mnt_ns) put_mnt_ns(nsp->mnt_ns);
  nsp->mnt_ns = mnt_ns;
  // The top of the name space: its root with every mount stacked on it.
  path root = {&mnt_ns->root->mnt, mnt_ns->root->mnt.mnt_root};
  path_get(&root);
  while (d_mountpoint(root.dentry) && follow_down_one(&root)) {
  }
  set_fs_pwd(fs, &root);
  set_fs_root(fs, &root);
  path_put(&root);
  return 0;
}

user_namespace* mntns_owner(ns_common* ns) { return to_mnt_ns(ns)->user_ns; }

}  // namespace

const proc_ns_operations mntns_operations = {"mnt", static_cast<int>(CLONE_NEWNS), mntns_get, mntns_put,
                                             mntns_install, mntns_owner};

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

// /sys/fs: where file systems hang their directories.
kobject* fs_kobj;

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
  // Before any kernel object gets a directory.
  kernfs_init();
  if (int err = sysfs_init()) printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", __func__);
}


}  // namespace krevo

// Open-file records: allocation under the "file-max" limit, reference counting, and the
// final release, which always runs outside the context that dropped the last reference:
// on that task's way back to user mode, or from the system work queue.
#include <new>

#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/llist.h>
#include <krevo/mm.h>
#include <krevo/module.h>
#include <krevo/mount.h>
#include <krevo/percpu_counter.h>
#include <krevo/pid.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/sysctl.h>
#include <krevo/task_work.h>
#include <krevo/vmstat.h>
#include <krevo/workqueue.h>
#include "asm/page.h"
#include "internal.h"

namespace krevo {

files_stat_struct files_stat = {0, 0, 8192};

const file_operations empty_fops = {};
delayed_work delayed_fput_work;

namespace {

kmem_cache* filp_cachep;
percpu_counter nr_files;
unsigned long old_max;

llist_head delayed_fput_list;

long get_nr_files() { return static_cast<long>(percpu_counter_read_positive(&nr_files)); }

void file_free_rcu(rcu_head* head) {
  filp* f = container_of(head, filp, release_link.rcu);
  put_cred(f->opener_cred);
  kmem_cache_free(filp_cachep, f);
}

void file_free(filp* f) {
  percpu_counter_dec(&nr_files);
  call_rcu(&f->release_link.rcu, file_free_rcu);
}

// The final release. The path's two references are read before the record goes to its
// grace-period free and dropped after it, so nothing reaches them through a path that
// was cleared.
void __fput(filp* f) {
  dentry* d = f->path.dentry;
  vfsmount* mnt = f->path.mnt;
  inode* ino = f->inode;

  fsnotify_close(f);
  if (unlikely(!list_empty(&f->epoll_links))) eventpoll_release(f);
  locks_remove_file(f);
  if (unlikely(f->open_flags & FASYNC) && f->fops && f->fops->fasync) f->fops->fasync(-1, f, 0);
  if (f->fops && f->fops->release) f->fops->release(ino, f);
  if (unlikely(ino && S_ISCHR(ino->i_mode) && ino->i_cdev && !(f->mode & FM_PATH))) cdev_put(ino->i_cdev);
  if (f->fops) module_put(f->fops->owner);
  put_pid(f->signal_owner.pid);
  if (f->mode & FM_WRITER) {
    atomic_dec(&ino->i_writecount);
    __mnt_drop_write(mnt);
  }
  f->path.dentry = nullptr;
  f->path.mnt = nullptr;
  f->inode = nullptr;
  file_free(f);
  dput(d);
  mntput(mnt);
}

void delayed_fput(work_struct*) {
  llist_node* node = llist_del_all(&delayed_fput_list);
  while (node) {
    llist_node* next = node->next;  // read before the record is released
    __fput(container_of(node, filp, release_link.fput_link));
    node = next;
  }
}

void ____fput(callback_head* work) { __fput(container_of(work, filp, release_link.fput_work)); }

}  // namespace

filp* get_empty_filp() {
  // The limit binds the unprivileged only; the exact sum is taken only at the limit.
  if (get_nr_files() >= static_cast<long>(files_stat.max_files) && !capable(CAP_SYS_ADMIN)) {
    if (percpu_counter_sum_positive(&nr_files) >= static_cast<s64>(files_stat.max_files)) {
      long n = get_nr_files();
      if (n > static_cast<long>(old_max)) {
        pr_info("VFS: file-max limit %lu reached\n", get_max_files());
        old_max = static_cast<unsigned long>(n);
      }
      return ERR_PTR<filp>(-ENFILE);
    }
  }
  void* mem = kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
  if (unlikely(!mem)) return ERR_PTR<filp>(-ENOMEM);
  percpu_counter_inc(&nr_files);
  filp* f = new (mem) filp{};
  f->opener_cred = get_cred(current_cred());
  f->refcount.store(1, mo::relaxed);
  spin_lock_init(&f->state_lock);
  mutex_init(&f->f_pos_lock);
  INIT_LIST_HEAD(&f->epoll_links);
  INIT_LIST_HEAD(&f->epoll_loop_link);
  return f;
}

filp* alloc_file(const path* p, unsigned mode, const file_operations* fops) {
  filp* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->path = *p;
  f->inode = p->dentry->d_inode;
  f->mapping = f->inode ? f->inode->i_mapping : nullptr;
  if ((mode & FM_READ) && (fops->read || fops->read_iter)) mode |= FM_CAN_READ;
  if ((mode & FM_WRITE) && (fops->write || fops->write_iter)) mode |= FM_CAN_WRITE;
  f->mode = mode;
  f->fops = fops;
  return f;
}

void fput(filp* f) {
  if (f->refcount.fetch_sub(1, mo::acq_rel) != 1) return;
  task_struct* task = current;
  if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
    init_task_work(&f->release_link.fput_work, ____fput);
    if (!task_work_add(task, &f->release_link.fput_work, true)) return;
    // The task no longer runs its works (it is past them in its exit): the list.
  }
  if (llist_add(&f->release_link.fput_link, &delayed_fput_list))
    (void)queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &delayed_fput_work, 1);
}

void __fput_sync(filp* f) {
  if (f->refcount.fetch_sub(1, mo::acq_rel) != 1) return;
  BUG_ON(!(current->flags & PF_KTHREAD));
  __fput(f);
}

void put_filp(filp* f) {
  if (f->refcount.fetch_sub(1, mo::acq_rel) != 1) return;
  file_free(f);
}

void flush_delayed_fput() { delayed_fput(nullptr); }

unsigned long get_max_files() { return files_stat.max_files; }

int proc_nr_files(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

void files_init() {
  files_cache_init();
  filp_cachep = kmem_cache_create("filp", sizeof(filp), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (percpu_counter_init(&nr_files, 0, GFP_KERNEL)) panic("VFS: cannot set up the open-file count");
  init_llist_head(&delayed_fput_list);
  INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
  old_max = 0;
}

// One file per 10 KB of the memory left once a reserve of 1.5 times what is in use now
// is set aside, and never fewer than 8192.
void files_maxfiles_init() {
  unsigned long total = totalram_pages;
  unsigned long used = total - global_page_state(NR_FREE_PAGES);
  unsigned long reserve = min(used * 3 / 2, total - 1);
  unsigned long n = (total - reserve) * (PAGE_SIZE / 1024) / 10;
  files_stat.max_files = max(n, 8192ul);
}

}  // namespace krevo

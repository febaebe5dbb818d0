// kernfs open files: the system calls on an open file node turned into calls of its
// owner's kernfs_ops, each under the open file's mutex and an active reference on the
// node; file creation; and change notification to pollers and file-change watchers.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernel.h>
#include <krevo/kernfs.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/mm_fault.h>
#include <krevo/pagemap.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include <krevo/wait.h>
#include <krevo/workqueue.h>

#include "kernfs-internal.h"

namespace krevo {

// Shared by all open files of one node.
struct kernfs_open_node {
  atomic_t refcnt;  // open files plus temporary users
  atomic_t event;   // 1 at first, one more per notification
  wait_queue_head poll;
  list_head files;  // kernfs_open_file::list
};

namespace {

constexpr size_t kernfs_page = 4096;

// Guard the nodes' `open` and the files lists; the spin lock is taken inside the mutex.
DEFINE_MUTEX(kernfs_open_file_mutex);
DEFINE_SPINLOCK(kernfs_open_node_lock);

// Pending notifications: a list through notify_next ended by the list's own address, so
// that a queued node never has a null link.
DEFINE_SPINLOCK(kernfs_notify_lock);
kernfs_node* kernfs_notify_list;
inline kernfs_node* notify_eol() { return reinterpret_cast<kernfs_node*>(&kernfs_notify_list); }
work_struct kernfs_notify_work;

kernfs_open_file* kernfs_of(filp* file) { return static_cast<kernfs_open_file*>(static_cast<seq_file*>(file->private_data)->priv); }

const kernfs_ops* kernfs_ops_of(const kernfs_node* kn) { return kn->attr.ops; }

void* const enodev_elem = ERR_PTR<void>(-ENODEV);

// --- The sequential-file path -----------------------------------------------------------

void kernfs_seq_stop_active(seq_file* sf, void* v) {
  kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->priv);
  const kernfs_ops* ops = kernfs_ops_of(of->kn);
  if (ops->seq_stop) ops->seq_stop(sf, v);
  kernfs_put_active(of->kn);
}

void* kernfs_seq_start(seq_file* sf, loff_t* ppos) {
  kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->priv);
  // Held until stop, which unlocks in every case.
  mutex_lock(&of->mutex);
  if (!kernfs_get_active(of->kn)) return enodev_elem;
  const kernfs_ops* ops = kernfs_ops_of(of->kn);
  if (ops->seq_start) {
    void* next = ops->seq_start(sf, ppos);
    if (next == enodev_elem) kernfs_seq_stop_active(sf, next);
    return next;
  }
  // One element per file.
  return *ppos == 0 ? reinterpret_cast<void*>(1) : nullptr;
}

void* kernfs_seq_next(seq_file* sf, void* v, loff_t* ppos) {
  kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->priv);
  const kernfs_ops* ops = kernfs_ops_of(of->kn);
  if (ops->seq_next) {
    void* next = ops->seq_next(sf, v, ppos);
    if (next == enodev_elem) kernfs_seq_stop_active(sf, next);
    return next;
  }
  ++*ppos;
  return nullptr;
}

void kernfs_seq_stop(seq_file* sf, void* v) {
  kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->priv);
  if (v != enodev_elem) kernfs_seq_stop_active(sf, v);
  mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file* sf, void* v) {
  kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->priv);
  of->event = atomic_read(&of->kn->attr.open->event);
  return kernfs_ops_of(of->kn)->seq_show(sf, v);
}

const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// The buffer of one read or write: the preallocated one under its mutex, or a new one.
class IoBuffer {
 public:
  IoBuffer(kernfs_open_file* of, size_t size) : of_(of) {
    if (of->prealloc_buf) {
      mutex_lock(&of->prealloc_mutex);
      buf_ = of->prealloc_buf;
    } else {
      buf_ = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    }
  }
  ~IoBuffer() {
    if (of_->prealloc_buf)
      mutex_unlock(&of_->prealloc_mutex);
    else
      kfree(buf_);
  }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  char* get() const { return buf_; }

 private:
  kernfs_open_file* of_;
  char* buf_;
};

// The size of the preallocated buffer (without its NUL byte).
size_t prealloc_len(size_t atomic_write_len) { return atomic_write_len ? atomic_write_len : kernfs_page; }

// One call of the owner's read: at most 4096 bytes (and no more than the preallocated
// buffer holds).
ssize_t kernfs_file_direct_read(kernfs_open_file* of, char __user* user_buf, size_t count, loff_t* ppos) {
  size_t len = min(count, kernfs_page);
  if (of->prealloc_buf) len = min(len, prealloc_len(of->atomic_write_len));
  IoBuffer buffer(of, len);
  char* buf = buffer.get();
  if (!buf) return -ENOMEM;
  ssize_t n;
  {
    MutexGuard g(of->mutex);
    if (!kernfs_get_active(of->kn)) return -ENODEV;
    of->event = atomic_read(&of->kn->attr.open->event);
    const kernfs_ops* ops = kernfs_ops_of(of->kn);
    n = ops->read ? ops->read(of, buf, len, *ppos) : -EINVAL;
    kernfs_put_active(of->kn);
  }
  if (n < 0) return n;
  if (copy_to_user(user_buf, buf, static_cast<size_t>(n))) return -EFAULT;
  *ppos += n;
  return n;
}

ssize_t kernfs_fop_read(filp* file, char __user* user_buf, size_t count, loff_t* ppos) {
  kernfs_open_file* of = kernfs_of(file);
  if (of->kn->flags & KN_HAS_SEQ_SHOW) return seq_read(file, user_buf, count, ppos);
  return kernfs_file_direct_read(of, user_buf, count, ppos);
}

ssize_t kernfs_fop_write(filp* file, const char __user* user_buf, size_t count, loff_t* ppos) {
  kernfs_open_file* of = kernfs_of(file);
  size_t len;
  if (of->atomic_write_len) {
    if (count > of->atomic_write_len) return -E2BIG;
    len = count;
  } else {
    // The rest of a longer write is left for the caller's next call.
    len = min(count, kernfs_page);
  }
  IoBuffer buffer(of, len + 1);
  char* buf = buffer.get();
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, user_buf, len)) return -EFAULT;
  buf[len] = '\0';
  ssize_t n;
  {
    MutexGuard g(of->mutex);
    if (!kernfs_get_active(of->kn)) return -ENODEV;
    const kernfs_ops* ops = kernfs_ops_of(of->kn);
    n = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
    kernfs_put_active(of->kn);
  }
  if (n > 0) *ppos += n;
  return n;
}

// --- Mapped areas ---------------------------------------------------------------------

kernfs_open_file* vma_of(vm_area_struct* vma) { return kernfs_of(vma->file); }

void kernfs_vma_open(vm_area_struct* vma) {
  kernfs_open_file* of = vma_of(vma);
  if (!of->vm_ops) return;
  if (!kernfs_get_active(of->kn)) return;
  if (of->vm_ops->open) of->vm_ops->open(vma);
  kernfs_put_active(of->kn);
}

int kernfs_vma_fault(vm_area_struct* vma, vm_fault* vmf) {
  kernfs_open_file* of = vma_of(vma);
  if (!of->vm_ops) return FR_SIGBUS;
  if (!kernfs_get_active(of->kn)) return FR_SIGBUS;
  int ret = of->vm_ops->fault ? of->vm_ops->fault(vma, vmf) : FR_SIGBUS;
  kernfs_put_active(of->kn);
  return ret;
}

int kernfs_vma_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  kernfs_open_file* of = vma_of(vma);
  if (!of->vm_ops) return FR_SIGBUS;
  if (!kernfs_get_active(of->kn)) return FR_SIGBUS;
  int ret = 0;
  if (of->vm_ops->page_mkwrite)
    ret = of->vm_ops->page_mkwrite(vma, vmf);
  else
    (void)file_update_time(vma->file);
  kernfs_put_active(of->kn);
  return ret;
}

int kernfs_vma_access(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write) {
  kernfs_open_file* of = vma_of(vma);
  if (!of->vm_ops) return -EINVAL;
  if (!kernfs_get_active(of->kn)) return -EINVAL;
  int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
  kernfs_put_active(of->kn);
  return ret;
}

const vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

int kernfs_fop_mmap(filp* file, vm_area_struct* vma) {
  kernfs_open_file* of = kernfs_of(file);
  if (!(of->kn->flags & KN_HAS_MMAP)) return -ENODEV;
  MutexGuard g(of->mutex);
  if (!kernfs_get_active(of->kn)) return -ENODEV;
  const kernfs_ops* ops = kernfs_ops_of(of->kn);
  int rc = ops->mmap(of, vma);
  if (rc) goto out_put;
  // The owner substituted another file: its operations are not ours to wrap.
  if (vma->file != file) goto out_put;
  rc = -EINVAL;
  if (of->mmapped && of->vm_ops != vma->ops) goto out_put;
  // Closing cannot be forwarded safely once the node may be gone.
  if (vma->ops && vma->ops->close) goto out_put;
  rc = 0;
  of->mmapped = true;
  of->vm_ops = vma->ops;
  vma->ops = &kernfs_vm_ops;
out_put:
  kernfs_put_active(of->kn);
  return rc;
}

// --- Open and release -------------------------------------------------------------------

// Attaches the open file to its node's shared record, making the record when needed.
int kernfs_get_open_node(kernfs_node* kn, kernfs_open_file* of) {
  kernfs_open_node* new_on = nullptr;
  for (;;) {
    kernfs_open_node* on;
    {
      MutexGuard m(kernfs_open_file_mutex);
      SpinLockIrq s(kernfs_open_node_lock);
      if (!kn->attr.open && new_on) {
        kn->attr.open = new_on;
        new_on = nullptr;
      }
      on = kn->attr.open;
      if (on) {
        atomic_inc(&on->refcnt);
        list_add_tail(&of->list, &on->files);
      }
    }
    if (on) {
      kfree(new_on);
      return 0;
    }
    new_on = static_cast<kernfs_open_node*>(kmalloc(sizeof(kernfs_open_node), GFP_KERNEL));
    if (!new_on) return -ENOMEM;
    atomic_set(&new_on->refcnt, 0);
    atomic_set(&new_on->event, 1);
    init_waitqueue_head(&new_on->poll);
    INIT_LIST_HEAD(&new_on->files);
  }
}

// Detaches an open file (or drops a temporary user when of is null); the last one frees
// the shared record.
void kernfs_put_open_node(kernfs_node* kn, kernfs_open_file* of) {
  kernfs_open_node* on = kn->attr.open;
  {
    MutexGuard m(kernfs_open_file_mutex);
    SpinLockIrqSave s(kernfs_open_node_lock);
    if (of) list_del(&of->list);
    if (atomic_dec_and_test(&on->refcnt))
      kn->attr.open = nullptr;
    else
      on = nullptr;
  }
  kfree(on);
}

int kernfs_fop_open(struct inode* inode, filp* file) {
  kernfs_node* kn = kernfs_dentry_node(file->path.dentry);
  kernfs_root* root = kernfs_root_of(kn);
  if (!kernfs_get_active(kn)) return -ENODEV;
  const kernfs_ops* ops = kernfs_ops_of(kn);
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;
  int error = -EACCES;
  kernfs_open_file* of = nullptr;
  if (root->flags & ROOT_EXTRA_OPEN_PERM_CHECK) {
    if ((file->mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write)) goto err_out;
    if ((file->mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read)) goto err_out;
  }
  error = -ENOMEM;
  of = static_cast<kernfs_open_file*>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
  if (!of) goto err_out;
  mutex_init(&of->mutex);
  of->kn = kn;
  of->file = file;
  of->atomic_write_len = ops->atomic_write_len;
  error = -EINVAL;
  if (ops->prealloc && ops->seq_show) goto err_free;
  if (ops->prealloc) {
    error = -ENOMEM;
    of->prealloc_buf = static_cast<char*>(kmalloc(prealloc_len(of->atomic_write_len) + 1, GFP_KERNEL));
    if (!of->prealloc_buf) goto err_free;
    mutex_init(&of->prealloc_mutex);
  }
  // Every open file has a sequential file, so its record is reached the same way.
  error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
  if (error) goto err_free;
  static_cast<seq_file*>(file->private_data)->priv = of;
  // The sequential-file open refuses positioned writes; these files take them.
  if (file->mode & FM_WRITE) file->mode |= FM_PWRITE;
  error = kernfs_get_open_node(kn, of);
  if (error) goto err_seq_release;
  kernfs_put_active(kn);
  return 0;

err_seq_release:
  (void)seq_release(inode, file);
err_free:
  if (of) kfree(of->prealloc_buf);
  kfree(of);
err_out:
  kernfs_put_active(kn);
  return error;
}

int kernfs_fop_release(struct inode* inode, filp* file) {
  kernfs_node* kn = kernfs_dentry_node(file->path.dentry);
  kernfs_open_file* of = kernfs_of(file);
  kernfs_put_open_node(kn, of);
  (void)seq_release(inode, file);
  kfree(of->prealloc_buf);
  kfree(of);
  return 0;
}

unsigned kernfs_fop_poll(filp* file, poll_table_struct* wait) {
  kernfs_open_file* of = kernfs_of(file);
  kernfs_node* kn = kernfs_dentry_node(file->path.dentry);
  kernfs_open_node* on = kn->attr.open;
  constexpr unsigned changed = DEFAULT_POLLMASK | POLLERR | POLLPRI;
  static_assert(DEFAULT_POLLMASK == 0x45 && changed == 0x4f);
  if (!kernfs_get_active(kn)) return changed;
  poll_wait(file, &on->poll, wait);
  kernfs_put_active(kn);
  return of->event != atomic_read(&on->event) ? changed : DEFAULT_POLLMASK;
}

// --- Notification ------------------------------------------------------------------------

void kernfs_notify_workfn(work_struct*) {
  for (;;) {
    kernfs_node* kn;
    {
      SpinLockIrq g(kernfs_notify_lock);
      kn = kernfs_notify_list;
      if (kn == notify_eol()) return;
      kernfs_notify_list = kn->attr.notify_next;
      kn->attr.notify_next = nullptr;
    }
    {
      SpinLockIrq g(kernfs_open_node_lock);
      kernfs_open_node* on = kn->attr.open;
      if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
      }
    }
    {
      MutexGuard g(kernfs_mutex);
      kernfs_super_info* info;
      list_for_each_entry(info, &kernfs_root_of(kn)->supers, node) {
        struct inode* ino = ilookup(info->sb, kn->ino);
        if (!ino) continue;
        kernfs_node* parent = kernfs_get_parent(kn);
        if (parent) {
          struct inode* p_inode = ilookup(info->sb, parent->ino);
          if (p_inode) {
            fsnotify(p_inode, FS_MODIFY | FS_EVENT_ON_CHILD, ino, FSNOTIFY_EVENT_INODE, kn->name, 0);
            iput(p_inode);
          }
          kernfs_put(parent);
        }
        fsnotify(ino, FS_MODIFY, ino, FSNOTIFY_EVENT_INODE, kn->name, 0);
        iput(ino);
      }
    }
    kernfs_put(kn);
  }
}

}  // namespace

const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = noop_fsync,
};

void kernfs_unmap_bin_file(kernfs_node* kn) {
  if (!(kn->flags & KN_HAS_MMAP)) return;
  {
    SpinLockIrq s(kernfs_open_node_lock);
    kernfs_open_node* on = kn->attr.open;
    if (!on) return;
    atomic_inc(&on->refcnt);
  }
  {
    MutexGuard m(kernfs_open_file_mutex);
    kernfs_open_file* of;
    list_for_each_entry(of, &kn->attr.open->files, list) {
      struct inode* ino = file_inode(of->file);
      unmap_mapping_range(ino->i_mapping, 0, 0, 1);
    }
  }
  kernfs_put_open_node(kn, nullptr);
}

void kernfs_notify(kernfs_node* kn) {
  if (WARN_ON(kernfs_type(kn) != KN_FILE)) return;
  SpinLockIrqSave g(kernfs_notify_lock);
  if (kn->attr.notify_next) return;
  kernfs_get(kn);
  kn->attr.notify_next = kernfs_notify_list;
  kernfs_notify_list = kn;
  schedule_work(&kernfs_notify_work);
}

kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, umode_t mode, loff_t size,
                                  const kernfs_ops* ops, void* priv, const void* ns) {
  kernfs_node* kn = kernfs_new_node(parent, name, static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG), KN_FILE);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->attr.ops = ops;
  kn->attr.size = size;
  kn->ns = ns;
  kn->priv = priv;
  if (ops->seq_show) kn->flags |= KN_HAS_SEQ_SHOW;
  if (ops->mmap) kn->flags |= KN_HAS_MMAP;
  int rc = kernfs_add_one(kn);
  if (rc) {
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
  }
  return kn;
}

// Start-up state of the open-file side (a test board starts it afresh).
void kernfs_file_init() {
  kernfs_notify_list = notify_eol();
  INIT_WORK(&kernfs_notify_work, kernfs_notify_workfn);
}

}  // namespace krevo

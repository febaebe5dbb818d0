// /proc inodes: the inode cache, inodes made from registered entries, and the wrappers
// around the owners' file operations that count calls in progress so that removal can
// wait for them and release the files still open.
#include <krevo/completion.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/mm.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/poll.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>

#include "internal.h"

namespace krevo {

namespace {

kmem_cache* proc_inode_cachep;

void init_once(void* obj) { inode_init_once(&static_cast<proc_inode*>(obj)->vfs_inode); }

inode* proc_alloc_inode(super_block*) {
  auto* ei = static_cast<proc_inode*>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
  if (!ei) return nullptr;
  ei->owner_pid = nullptr;
  ei->fd = 0;
  ei->op = {};
  ei->pde = nullptr;
  ei->sysctl_head = nullptr;
  ei->sysctl_entry = nullptr;
  ei->ns_ops = nullptr;
  return &ei->vfs_inode;
}

void proc_i_callback(rcu_head* head) {
  inode* ino = container_of(head, inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(ino));
}

void proc_destroy_inode(inode* ino) { call_rcu_sched(&ino->i_rcu, proc_i_callback); }

void proc_evict_inode(inode* ino) {
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  proc_inode* ei = PROC_I(ino);
  put_pid(ei->owner_pid);
  ei->owner_pid = nullptr;
  if (proc_dir_entry* de = ei->pde) {
    ei->pde = nullptr;
    pde_put(de);
  }
  if (ctl_table_header* head = ei->sysctl_head) {
    ei->sysctl_head = nullptr;
    sysctl_head_put(head);
  }
}

}  // namespace

void proc_init_inodecache() {
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                        SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT | SLAB_PANIC,
                                        init_once);
}

const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

// --- Entering and leaving an entry ---------------------------------------------------------

namespace {

// Added to an entry's users when its removal starts: negative means going away.
constexpr int PDE_UNLOAD_BIAS = static_cast<int>(0x80000000u);

// The mask a poll gets from an entry going away or an owner without poll: readable,
// writable, normal data readable.
constexpr unsigned PROC_DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;
static_assert(PROC_DEFAULT_POLLMASK == 0x45);

}  // namespace

bool use_pde(proc_dir_entry* de) {
  int v = 0;
  for (;;) {
    int seen = atomic_cmpxchg(&de->users, v, v + 1);
    if (seen == v) return true;
    if (seen < 0) return false;
    v = seen;
  }
}

void unuse_pde(proc_dir_entry* de) {
  if (atomic_dec_return(&de->users) == PDE_UNLOAD_BIAS) complete(de->unload_done);
}

namespace {

// Runs the owner's release for the opener once: a second party waits until the first
// has finished. unload_lock is held on entry and on return, dropped around the wait and
// the release.
void close_pdeo(proc_dir_entry* de, proc_opener* pdeo) {
  if (pdeo->closing) {
    completion c;
    init_completion(&c);
    pdeo->release_done = &c;
    spin_unlock(&de->unload_lock);
    wait_for_completion(&c);
    spin_lock(&de->unload_lock);
    return;
  }
  pdeo->closing = true;
  spin_unlock(&de->unload_lock);
  filp* f = pdeo->file;
  de->fops->release(file_inode(f), f);
  spin_lock(&de->unload_lock);
  list_del(&pdeo->link);
  if (pdeo->release_done) complete(pdeo->release_done);
  kfree(pdeo);
}

}  // namespace

void proc_entry_rundown(proc_dir_entry* de) {
  completion c;
  init_completion(&c);
  de->unload_done = &c;
  if (atomic_add_return(PDE_UNLOAD_BIAS, &de->users) != PDE_UNLOAD_BIAS) wait_for_completion(&c);
  spin_lock(&de->unload_lock);
  while (!list_empty(&de->openers)) close_pdeo(de, list_first_entry(&de->openers, proc_opener, link));
  spin_unlock(&de->unload_lock);
}

// --- The wrappers ----------------------------------------------------------------------------

namespace {

// Calls the owner's operation op with args while holding a use of the entry: its result,
// or gone when the entry is going away, or absent when the owner has no such operation.
template <class R, class Op, class... Args>
R call_owner(filp* f, Op file_operations::*op, R gone, R absent, Args... args) {
  proc_dir_entry* de = PDE(file_inode(f));
  if (!use_pde(de)) return gone;
  Op fn = de->fops->*op;
  R rv = fn ? static_cast<R>(fn(f, args...)) : absent;
  unuse_pde(de);
  return rv;
}

loff_t proc_reg_llseek(filp* f, loff_t offset, int whence) {
  proc_dir_entry* de = PDE(file_inode(f));
  if (!use_pde(de)) return -EINVAL;
  auto fn = de->fops->llseek ? de->fops->llseek : default_llseek;
  loff_t rv = fn(f, offset, whence);
  unuse_pde(de);
  return rv;
}

ssize_t proc_reg_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  return call_owner<ssize_t>(f, &file_operations::read, -EIO, -EIO, buf, count, pos);
}

ssize_t proc_reg_write(filp* f, const char __user* buf, size_t count, loff_t* pos) {
  return call_owner<ssize_t>(f, &file_operations::write, -EIO, -EIO, buf, count, pos);
}

unsigned proc_reg_poll(filp* f, poll_table_struct* wait) {
  return call_owner<unsigned>(f, &file_operations::poll, PROC_DEFAULT_POLLMASK, PROC_DEFAULT_POLLMASK, wait);
}

long proc_reg_unlocked_ioctl(filp* f, unsigned cmd, unsigned long arg) {
  return call_owner<long>(f, &file_operations::unlocked_ioctl, -ENOTTY, -ENOTTY, cmd, arg);
}

int proc_reg_mmap(filp* f, vm_area_struct* vma) {
  return call_owner<int>(f, &file_operations::mmap, -EIO, -EIO, vma);
}

unsigned long proc_reg_get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                         unsigned long flags) {
  proc_dir_entry* de = PDE(file_inode(f));
  if (!use_pde(de)) return static_cast<unsigned long>(-EIO);
  auto fn = de->fops->get_unmapped_area;
  if (!fn && current->mm) fn = current->mm->get_unmapped_area;
  unsigned long rv = fn ? fn(f, addr, len, pgoff, flags) : addr;
  unuse_pde(de);
  return rv;
}

int proc_reg_open(inode* ino, filp* f) {
  proc_dir_entry* de = PDE(ino);
  auto* pdeo = static_cast<proc_opener*>(kmalloc(sizeof(proc_opener), GFP_KERNEL));
  if (!pdeo) return -ENOMEM;
  if (!use_pde(de)) {
    kfree(pdeo);
    return -ENOENT;
  }
  auto open = de->fops->open;
  auto release = de->fops->release;
  int rv = open ? open(ino, f) : 0;
  if (rv == 0 && release) {
    pdeo->file = f;
    pdeo->closing = false;
    pdeo->release_done = nullptr;
    spin_lock(&de->unload_lock);
    list_add(&pdeo->link, &de->openers);
    spin_unlock(&de->unload_lock);
  } else {
    kfree(pdeo);
  }
  unuse_pde(de);
  return rv;
}

int proc_reg_release(inode* ino, filp* f) {
  proc_dir_entry* de = PDE(ino);
  spin_lock(&de->unload_lock);
  proc_opener* pdeo;
  list_for_each_entry(pdeo, &de->openers, link) {
    if (pdeo->file == f) {
      close_pdeo(de, pdeo);
      break;
    }
  }
  spin_unlock(&de->unload_lock);
  return 0;
}

// Registered links: the entry stays in use until the caller has finished with the text.
void proc_put_link(void* de) { unuse_pde(static_cast<proc_dir_entry*>(de)); }

const char* proc_get_link(dentry*, inode* ino, deferred_call* done) {
  proc_dir_entry* de = PDE(ino);
  if (!use_pde(de)) return ERR_PTR<const char>(-EINVAL);
  set_deferred_call(done, proc_put_link, de);
  return static_cast<const char*>(de->data);
}

}  // namespace

const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

const inode_operations proc_link_inode_operations = {.get_link = proc_get_link};

inode* proc_get_inode(super_block* sb, proc_dir_entry* de) {
  inode* ino = new_inode_pseudo(sb);
  if (!ino) {
    pde_put(de);
    return nullptr;
  }
  PROC_I(ino)->pde = de;
  ino->i_ino = de->ino;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  if (is_empty_pde(de)) {
    make_empty_dir_inode(ino);
    return ino;
  }
  if (de->mode) {
    ino->i_mode = de->mode;
    ino->i_uid = de->uid;
    ino->i_gid = de->gid;
  }
  if (de->size) ino->i_size = de->size;
  if (de->nlink) set_nlink(ino, de->nlink);
  WARN_ON(!de->iops);
  ino->i_op = de->iops;
  if (de->fops) ino->i_fop = S_ISREG(ino->i_mode) ? &proc_reg_file_ops : de->fops;
  return ino;
}

}  // namespace krevo

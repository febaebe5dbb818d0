// The simple file-system library: directories that live in the entry cache and are read
// through a cursor, name operations on them, empty directories, a super block filled from
// a table of files, pinned internal mounts, buffer copies, transaction and attribute
// files.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/cacheflush.h"
#include "asm/page.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr unsigned NAME_MAX = 255;

bool simple_positive(const struct dentry* d) { return d->d_inode && !d_unhashed(d); }

// The count-th positive child after from (a link in parent's children), or null. Walks
// without locks; a walk that skipped an entry while a cursor moved starts over.
struct dentry* next_positive(struct dentry* parent, list_head* from, loff_t count) {
  unsigned* seq = &parent->d_inode->i_dir_seq;
  for (;;) {
    loff_t i = count;
    bool skipped = false;
    unsigned n = __atomic_load_n(seq, __ATOMIC_ACQUIRE) & ~1u;
    struct dentry* res = nullptr;
    rcu_read_lock();
    for (list_head* p = READ_ONCE(from->next); p != &parent->d_subdirs; p = READ_ONCE(p->next)) {
      struct dentry* d = list_entry(p, struct dentry, d_child);
      if (!simple_positive(d)) {
        skipped = true;
      } else if (!--i) {
        res = d;
        break;
      }
    }
    rcu_read_unlock();
    if (!skipped) return res;
    smp_rmb();
    if (likely(READ_ONCE(*seq) == n)) return res;
  }
}

// Moves the cursor to just after the link `after` (null: the end of the children).
void move_cursor(struct dentry* cursor, list_head* after) {
  struct dentry* parent = cursor->d_parent;
  unsigned* seq = &parent->d_inode->i_dir_seq;
  SpinLockGuard g(parent->d_lockref.lock);
  unsigned n;
  for (;;) {
    n = __atomic_load_n(seq, __ATOMIC_RELAXED);
    if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    cpu_relax();
  }
  __list_del(cursor->d_child.prev, cursor->d_child.next);
  if (after) list_add(&cursor->d_child, after);
  else list_add_tail(&cursor->d_child, &parent->d_subdirs);
  __atomic_store_n(seq, n + 2, __ATOMIC_RELEASE);
}

unsigned long parent_ino(struct dentry* d) {
  SpinLockGuard g(d->d_lockref.lock);
  return d->d_parent->d_inode->i_ino;
}


void touch_dir_times(struct inode* dir, struct inode* ino) {
  timespec now = current_time(dir);
  ino->i_ctime = dir->i_ctime = dir->i_mtime = now;
}

}  // namespace

// "." at position 0 and ".." at 1; false when the caller refused one.
bool dir_emit_dots(filp* f, readdir_context* ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, parent_ino(f->path.dentry), DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

// --- Small operations ---------------------------------------------------------------

int simple_getattr(vfsmount*, struct dentry* d, inode_stat* stat) {
  struct inode* ino = d_inode(d);
  generic_fillattr(ino, stat);
  stat->blocks = static_cast<u64>(ino->i_mapping ? ino->i_mapping->nrpages : 0) << (PAGE_SHIFT - 9);
  return 0;
}

int always_delete_dentry(const struct dentry*) { return 1; }

ssize_t generic_read_dir(filp*, char __user*, size_t, loff_t*) { return -EISDIR; }

int simple_open(struct inode* ino, filp* f) {
  if (ino->i_private) f->private_data = ino->i_private;
  return 0;
}

int noop_fsync(filp*, loff_t, loff_t, int) { return 0; }

int simple_nosetlease(filp*, long, file_lock**, void**) { return -EINVAL; }

const char* simple_get_link(struct dentry*, struct inode* ino, deferred_call*) { return ino->i_link; }

void kfree_link(void* p) { kfree(p); }

const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

struct dentry* simple_lookup(struct inode*, struct dentry* d, unsigned) {
  if (d->d_name.len > NAME_MAX) return ERR_PTR<struct dentry>(-ENAMETOOLONG);
  if (!d->d_sb->s_d_op) d_set_d_op(d, &simple_dentry_operations);
  d_add(d, nullptr);
  return nullptr;
}

int simple_link(struct dentry* old, struct inode* dir, struct dentry* d) {
  struct inode* ino = d_inode(old);
  touch_dir_times(dir, ino);
  inc_nlink(ino);
  ihold(ino);
  dentry_get(d);
  d_instantiate(d, ino);
  return 0;
}

bool simple_empty(struct dentry* d) {
  bool ret = true;
  SpinLockGuard g(d->d_lockref.lock);
  list_head* p;
  list_for_each(p, &d->d_subdirs) {
    struct dentry* child = list_entry(p, struct dentry, d_child);
    SpinLockGuard cg(child->d_lockref.lock);
    if (simple_positive(child)) {
      ret = false;
      break;
    }
  }
  return ret;
}

int simple_unlink(struct inode* dir, struct dentry* d) {
  struct inode* ino = d_inode(d);
  touch_dir_times(dir, ino);
  drop_nlink(ino);
  dput(d);  // the tree's own reference
  return 0;
}

int simple_rmdir(struct inode* dir, struct dentry* d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  drop_nlink(d_inode(d));
  simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

int simple_rename(struct inode* old_dir, struct dentry* old, struct inode* new_dir, struct dentry* d,
                  unsigned flags) {
  struct inode* ino = d_inode(old);
  bool they_are_dirs = d_is_dir(old);
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  if (!simple_empty(d)) return -ENOTEMPTY;
  if (d_really_is_positive(d)) {
    simple_unlink(new_dir, d);
    if (they_are_dirs) {
      drop_nlink(d_inode(d));
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  timespec now = current_time(old_dir);
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime = now;
  return 0;
}

int simple_setattr(struct dentry* d, attr_change* attr) {
  struct inode* ino = d_inode(d);
  int error = setattr_prepare(d, attr);
  if (error) return error;
  // A new size also drops the cached pages past it (and zeroes the cut page's tail).
  if (attr->valid & CHG_SIZE) truncate_setsize(ino, attr->new_size);
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

namespace {

// Zeroes [from, to) of a page.
void zero_page_range(page* pg, unsigned from, unsigned to) {
  if (from >= to) return;
  char* kaddr = static_cast<char*>(kmap_atomic(pg));
  memset(kaddr + from, 0, to - from);
  kunmap_atomic(kaddr);
  flush_dcache_page(pg);
}

}  // namespace

int simple_readpage(filp*, page* pg) {
  zero_page_range(pg, 0, PAGE_SIZE);
  SetPageUptodate(pg);
  unlock_page(pg);
  return 0;
}

int simple_write_begin(filp*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void**) {
  unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
  unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
  page* pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  if (!PageUptodate(pg) && len != PAGE_SIZE) {
    zero_page_range(pg, 0, from);
    zero_page_range(pg, from + len, PAGE_SIZE);
  }
  return 0;
}

int simple_write_end(filp*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg, void*) {
  struct inode* ino = mapping->host;
  if (!PageUptodate(pg)) {
    // A short copy leaves a hole in a page nothing else filled.
    if (copied < len) {
      unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
      zero_page_range(pg, from + copied, from + len);
    }
    SetPageUptodate(pg);
  }
  loff_t last = pos + copied;
  if (last > ino->i_size) i_size_write(ino, last);
  (void)set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks) {
  if (!num_blocks) return 0;
  if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT) return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
  if (unlikely(last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull)) return -EFBIG;
  return 0;
}

// --- Directories read from the entry cache --------------------------------------------

int dcache_dir_open(struct inode*, filp* f) {
  f->private_data = d_alloc_cursor(f->path.dentry);
  return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode*, filp* f) {
  dput(static_cast<struct dentry*>(f->private_data));
  return 0;
}

loff_t dcache_dir_lseek(filp* f, loff_t offset, int whence) {
  struct dentry* d = f->path.dentry;
  if (whence == SEEK_CUR) offset += f->position;
  else if (whence != SEEK_SET) return -EINVAL;
  if (offset < 0) return -EINVAL;
  if (offset != f->position) {
    f->position = offset;
    if (offset >= 2) {
      struct dentry* cursor = static_cast<struct dentry*>(f->private_data);
      inode_lock_shared(d->d_inode);
      struct dentry* to = next_positive(d, &d->d_subdirs, offset - 2);
      move_cursor(cursor, to ? &to->d_child : nullptr);
      inode_unlock_shared(d->d_inode);
    }
  }
  return offset;
}

int dcache_readdir(filp* f, readdir_context* ctx) {
  struct dentry* d = f->path.dentry;
  struct dentry* cursor = static_cast<struct dentry*>(f->private_data);
  if (!dir_emit_dots(f, ctx)) return 0;
  list_head* p = ctx->pos == 2 ? &d->d_subdirs : &cursor->d_child;
  bool moved = false;
  while (struct dentry* next = next_positive(d, p, 1)) {
    if (!dir_emit(ctx, reinterpret_cast<const char*>(next->d_name.name), static_cast<int>(next->d_name.len),
                  d_inode(next)->i_ino, dt_type(d_inode(next)->i_mode)))
      break;
    moved = true;
    p = &next->d_child;
    ctx->pos++;
  }
  if (moved) move_cursor(cursor, p);
  return 0;
}

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

const inode_operations simple_symlink_inode_operations = {.get_link = simple_get_link};

// File-system statistics are not reported by these instances yet.
const super_operations simple_super_operations = {};

// An inode of no type with owner-only permissions, dirty from the start so that it is
// never put on a write-back list.
struct inode* alloc_anon_inode(super_block* sb) {
  struct inode* ino = new_inode_pseudo(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  ino->i_state = I_DIRTY;
  ino->i_mode = S_IRUSR | S_IWUSR;
  ino->i_uid = current_fsuid();
  ino->i_gid = current_fsgid();
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  return ino;
}

// --- File handles --------------------------------------------------------------------------

namespace {

struct dentry* inode_to_dentry(struct inode* ino) {
  if (!ino) return ERR_PTR<struct dentry>(-ESTALE);
  if (IS_ERR(ino)) return ERR_PTR<struct dentry>(PTR_ERR(ino));
  return d_obtain_alias(ino);
}

}  // namespace

struct dentry* generic_fh_to_dentry(super_block* sb, const u32* fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode) {
  if (fh_len < 2) return nullptr;
  if (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) return nullptr;
  return inode_to_dentry(get_inode(sb, fid[0], fid[1]));
}

struct dentry* generic_fh_to_parent(super_block* sb, const u32* fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode) {
  if (fh_len < 3 || fh_type != FILEID_INO32_GEN_PARENT) return nullptr;
  return inode_to_dentry(get_inode(sb, fid[2], fh_len > 3 ? fid[3] : 0));
}

// --- Empty directories ------------------------------------------------------------------

namespace {

struct dentry* empty_dir_lookup(struct inode*, struct dentry*, unsigned) { return ERR_PTR<struct dentry>(-ENOENT); }
int empty_dir_getattr(vfsmount*, struct dentry* d, inode_stat* stat) {
  generic_fillattr(d_inode(d), stat);
  return 0;
}
int empty_dir_setattr(struct dentry*, attr_change*) { return -EPERM; }
ssize_t empty_dir_listxattr(struct dentry*, char*, size_t) { return -EOPNOTSUPP; }
loff_t empty_dir_llseek(filp* f, loff_t offset, int whence) {
  return generic_file_llseek_size(f, offset, whence, 2, 2);
}
int empty_dir_readdir(filp* f, readdir_context* ctx) {
  dir_emit_dots(f, ctx);
  return 0;
}

}  // namespace

const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode* ino) {
  set_nlink(ino, 2);
  ino->i_mode = S_IFDIR | 0555;
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  ino->i_rdev = 0;
  ino->i_size = 0;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_blocks = 0;
  ino->i_op = &empty_dir_inode_operations;
  ino->i_opflags &= ~IOP_XATTR;
  ino->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(const struct inode* ino) {
  return ino->i_fop == &empty_dir_operations && ino->i_op == &empty_dir_inode_operations;
}

// --- Super blocks from a table of files ---------------------------------------------------

int simple_fill_super(super_block* sb, unsigned long magic, const simple_file_entry* files) {
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = magic;
  sb->s_op = &simple_super_operations;
  sb->s_time_gran = 1;
  struct inode* ino = new_inode(sb);
  if (!ino) return -ENOMEM;
  ino->i_ino = 1;
  ino->i_mode = S_IFDIR | 0755;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  set_nlink(ino, 2);
  struct dentry* root = d_make_root(ino);
  if (!root) return -ENOMEM;
  for (int i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    if (unlikely(i == 1))
      pr_warn("%s: %s passed in a files arraywith an index of 1!\n", __func__, sb->s_type->name);
    struct dentry* d = d_alloc_name(root, files->name);
    if (!d) goto out;
    ino = new_inode(sb);
    if (!ino) {
      dput(d);
      goto out;
    }
    ino->i_mode = S_IFREG | files->mode;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    ino->i_fop = files->ops;
    ino->i_ino = static_cast<unsigned long>(i);
    d_add(d, ino);
  }
  sb->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

// --- Pinned internal mounts -------------------------------------------------------------

spinlock_t pin_fs_lock;

int simple_pin_fs(fs_type* type, vfsmount** mount, int* count) {
  vfsmount* mnt = nullptr;
  spin_lock(&pin_fs_lock);
  if (unlikely(!*mount)) {
    spin_unlock(&pin_fs_lock);
    mnt = vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, nullptr);
    if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
    spin_lock(&pin_fs_lock);
    if (!*mount) *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&pin_fs_lock);
  if (mnt) mntput(mnt);  // the installed one holds its own reference, or we lost the race
  return 0;
}

void simple_release_fs(vfsmount** mount, int* count) {
  vfsmount* mnt;
  spin_lock(&pin_fs_lock);
  mnt = *mount;
  if (!--*count) *mount = nullptr;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
}

// --- Buffer copies -------------------------------------------------------------------------

ssize_t simple_read_from_buffer(void __user* to, size_t count, loff_t* ppos, const void* from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (pos >= static_cast<loff_t>(available) || !count) return 0;
  size_t n = min(count, available - static_cast<size_t>(pos));
  size_t left = copy_to_user(to, static_cast<const char*>(from) + pos, n);
  if (left == n) return -EFAULT;
  n -= left;
  *ppos = pos + static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const void __user* from, size_t count) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (pos >= static_cast<loff_t>(available) || !count) return 0;
  size_t n = min(count, available - static_cast<size_t>(pos));
  size_t left = copy_from_user(static_cast<char*>(to) + pos, from, n);
  if (left == n) return -EFAULT;
  n -= left;
  *ppos = pos + static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (pos >= static_cast<loff_t>(available)) return 0;
  size_t n = min(count, available - static_cast<size_t>(pos));
  memcpy(to, static_cast<const char*>(from) + pos, n);
  *ppos = pos + static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

// --- Transaction files ----------------------------------------------------------------------

spinlock_t simple_transaction_lock;

char* simple_transaction_get(filp* f, const char __user* buf, size_t size) {
  if (size > SIMPLE_TRANSACTION_LIMIT - 1) return ERR_PTR<char>(-EFBIG);
  auto* ar = reinterpret_cast<simple_transaction_argresp*>(get_zeroed_page(GFP_KERNEL));
  if (!ar) return ERR_PTR<char>(-ENOMEM);
  spin_lock(&simple_transaction_lock);
  if (f->private_data) {
    spin_unlock(&simple_transaction_lock);
    free_page(reinterpret_cast<unsigned long>(ar));
    return ERR_PTR<char>(-EBUSY);
  }
  f->private_data = ar;
  spin_unlock(&simple_transaction_lock);
  if (copy_from_user(ar->data, buf, size)) return ERR_PTR<char>(-EFAULT);
  return ar->data;
}

void simple_transaction_set(filp* f, size_t n) {
  auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  smp_mb();  // the reply is written before its size is seen
  ar->size = static_cast<u32>(n);
}

ssize_t simple_transaction_read(filp* f, char __user* buf, size_t size, loff_t* pos) {
  auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
  if (!ar) return 0;
  return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode*, filp* f) {
  free_page(reinterpret_cast<unsigned long>(f->private_data));
  return 0;
}

// --- Attribute files -------------------------------------------------------------------------

int simple_attr_open(struct inode* ino, filp* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt) {
  auto* attr = static_cast<simple_attr*>(kmalloc(sizeof(simple_attr), GFP_KERNEL));
  if (!attr) return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->data = ino->i_private;
  attr->fmt = fmt;
  attr->get_buf[0] = attr->set_buf[0] = 0;
  mutex_init(&attr->mutex);
  f->private_data = attr;
  return nonseekable_open(ino, f);
}

int simple_attr_release(struct inode*, filp* f) {
  kfree(f->private_data);
  return 0;
}

ssize_t simple_attr_read(filp* f, char __user* buf, size_t len, loff_t* ppos) {
  auto* attr = static_cast<simple_attr*>(f->private_data);
  if (!attr->get) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mutex);
  if (ret) return ret;
  size_t size;
  if (*ppos) {
    size = strlen(attr->get_buf);  // continue with the text formatted at position 0
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) {
      mutex_unlock(&attr->mutex);
      return ret;
    }
    size = static_cast<size_t>(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, val));
  }
  ssize_t n = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
  mutex_unlock(&attr->mutex);
  return n;
}

ssize_t simple_attr_write(filp* f, const char __user* buf, size_t len, loff_t*) {
  auto* attr = static_cast<simple_attr*>(f->private_data);
  if (!attr->set) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mutex);
  if (ret) return ret;
  ssize_t result = -EFAULT;
  size_t size = min(sizeof(attr->set_buf) - 1, len);
  if (!copy_from_user(attr->set_buf, buf, size)) {
    attr->set_buf[size] = 0;
    u64 val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
    ret = attr->set(attr->data, val);
    result = ret ? ret : static_cast<ssize_t>(len);
  }
  mutex_unlock(&attr->mutex);
  return result;
}

}  // namespace krevo

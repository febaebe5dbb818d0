// The RAM file system (interim): an in-memory tree whose entries stay pinned in the entry
// cache and whose file contents live in one kernel buffer per inode. It backs the initial
// root ("rootfs") that start-up unpacks its archive into; the page-cache ramfs replaces it.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/lockref.h>
#include <krevo/ramfs.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>

namespace krevo {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

// An inode and its contents: a regular file's bytes [0, i_size) in data (capacity cap).
struct ramfs_inode {
  struct inode vfs;
  char* data;
  size_t cap;
};

ramfs_inode* RAMFS_I(struct inode* ino) { return container_of(ino, ramfs_inode, vfs); }

struct inode* ramfs_alloc_inode(super_block*) {
  auto* ri = static_cast<ramfs_inode*>(kzalloc(sizeof(ramfs_inode), GFP_KERNEL));
  if (!ri) return nullptr;
  inode_init_once(&ri->vfs);
  return &ri->vfs;
}

void ramfs_free_rcu(rcu_head* head) {
  struct inode* ino = container_of(head, struct inode, i_rcu);
  ramfs_inode* ri = RAMFS_I(ino);
  vfree(ri->data);
  if (S_ISLNK(ino->i_mode)) kfree(ino->i_link);
  kfree(ri);
}

void ramfs_destroy_inode(struct inode* ino) { call_rcu(&ino->i_rcu, ramfs_free_rcu); }

const super_operations ramfs_ops = {
    .alloc_inode = ramfs_alloc_inode,
    .destroy_inode = ramfs_destroy_inode,
    .drop_inode = generic_delete_inode,
};

// Grows (or, to nothing, frees) a file's buffer so that it holds size bytes.
int ramfs_reserve(ramfs_inode* ri, size_t size) {
  if (size <= ri->cap) return 0;
  // At least double (appending writes stay cheap), else exactly what is asked, in pages.
  size_t cap = max(size, 2 * ri->cap);
  cap = (cap + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  char* data = static_cast<char*>(vmalloc(cap));
  if (!data) return -ENOMEM;
  size_t used = static_cast<size_t>(ri->vfs.i_size);
  if (used) memcpy(data, ri->data, used);
  memset(data + used, 0, cap - used);
  vfree(ri->data);
  ri->data = data;
  ri->cap = cap;
  return 0;
}

ssize_t ramfs_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  struct inode* ino = file_inode(f);
  ramfs_inode* ri = RAMFS_I(ino);
  if (*pos < 0) return -EINVAL;
  if (*pos >= ino->i_size) return 0;
  size_t n = min(count, static_cast<size_t>(ino->i_size - *pos));
  if (copy_to_user(buf, ri->data + *pos, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t ramfs_write(filp* f, const char __user* buf, size_t count, loff_t* pos) {
  struct inode* ino = file_inode(f);
  ramfs_inode* ri = RAMFS_I(ino);
  inode_lock(ino);
  loff_t at = (f->open_flags & O_APPEND) ? ino->i_size : *pos;
  ssize_t ret = -EFBIG;
  if (at >= 0 && static_cast<u64>(at) + count <= 0x7fffffffu) {
    size_t end = static_cast<size_t>(at) + count;
    ret = ramfs_reserve(ri, end);
    if (!ret) {
      if (copy_from_user(ri->data + at, buf, count)) {
        ret = -EFAULT;
      } else {
        if (static_cast<loff_t>(end) > ino->i_size) i_size_write(ino, static_cast<loff_t>(end));
        ino->i_mtime = ino->i_ctime = current_time(ino);
        *pos = static_cast<loff_t>(end);
        ret = static_cast<ssize_t>(count);
      }
    }
  }
  inode_unlock(ino);
  return ret;
}

int ramfs_setattr(dentry* d, attr_change* attr) {
  struct inode* ino = d->d_inode;
  if (int err = setattr_prepare(d, attr)) return err;
  if (attr->valid & CHG_SIZE) {
    if (attr->new_size < 0 || attr->new_size > 0x7fffffff) return -EFBIG;
    ramfs_inode* ri = RAMFS_I(ino);
    size_t size = static_cast<size_t>(attr->new_size);
    if (int err = ramfs_reserve(ri, size)) return err;
    if (size < static_cast<size_t>(ino->i_size)) memset(ri->data + size, 0, ino->i_size - size);
    i_size_write(ino, attr->new_size);
  }
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek, .read = ramfs_read, .write = ramfs_write};
const inode_operations ramfs_file_inode_operations = {.setattr = ramfs_setattr};

const char* ramfs_get_link(dentry*, struct inode* ino, deferred_call*) { return ino->i_link; }
const inode_operations ramfs_symlink_inode_operations = {.get_link = ramfs_get_link};

extern const inode_operations ramfs_dir_inode_operations;
const file_operations ramfs_dir_operations = {.llseek = generic_file_llseek};

struct inode* ramfs_get_inode(super_block* sb, const struct inode* dir, umode_t mode, dev_t dev) {
  struct inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  switch (mode & S_IFMT) {
    case S_IFREG:
      ino->i_op = &ramfs_file_inode_operations;
      ino->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      ino->i_op = &ramfs_dir_inode_operations;
      ino->i_fop = &ramfs_dir_operations;
      inc_nlink(ino);  // its own "."
      break;
    case S_IFLNK:
      ino->i_op = &ramfs_symlink_inode_operations;
      break;
    default:
      init_special_inode(ino, mode, dev);
      break;
  }
  return ino;
}

// A name not in the tree is absent: the lookup leaves the entry negative.
dentry* ramfs_lookup(struct inode*, dentry* d, unsigned) {
  d_add(d, nullptr);
  return nullptr;
}

// Makes the entry positive and pins it (nothing else holds the tree).
void ramfs_instantiate(struct inode* dir, dentry* d, struct inode* ino) {
  d_instantiate(d, ino);
  lockref_get(&d->d_lockref);
  dir->i_mtime = dir->i_ctime = current_time(dir);
}

int ramfs_mknod(struct inode* dir, dentry* d, umode_t mode, dev_t dev) {
  struct inode* ino = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!ino) return -ENOSPC;
  ramfs_instantiate(dir, d, ino);
  return 0;
}

int ramfs_create(struct inode* dir, dentry* d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_mkdir(struct inode* dir, dentry* d, umode_t mode) {
  int err = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
  if (!err) inc_nlink(dir);
  return err;
}

int ramfs_symlink(struct inode* dir, dentry* d, const char* target) {
  struct inode* ino = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!ino) return -ENOSPC;
  ino->i_link = kstrdup(target, GFP_KERNEL);
  if (!ino->i_link) {
    iput(ino);
    return -ENOMEM;
  }
  i_size_write(ino, static_cast<loff_t>(strlen(target)));
  ramfs_instantiate(dir, d, ino);
  return 0;
}

int ramfs_link(dentry* old, struct inode* dir, dentry* d) {
  struct inode* ino = old->d_inode;
  ino->i_ctime = current_time(ino);
  inc_nlink(ino);
  ihold(ino);
  ramfs_instantiate(dir, d, ino);
  return 0;
}

int ramfs_unlink(struct inode* dir, dentry* d) {
  struct inode* ino = d->d_inode;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_time(ino);
  drop_nlink(ino);
  dput(d);  // the pin
  return 0;
}

bool ramfs_dir_empty(dentry* d) {
  bool empty = true;
  spin_lock(&d->d_lockref.lock);
  dentry* child;
  list_for_each_entry(child, &d->d_subdirs, d_child) {
    if (child->d_inode) {
      empty = false;
      break;
    }
  }
  spin_unlock(&d->d_lockref.lock);
  return empty;
}

int ramfs_rmdir(struct inode* dir, dentry* d) {
  if (!ramfs_dir_empty(d)) return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  int err = ramfs_unlink(dir, d);
  drop_nlink(dir);
  return err;
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = ramfs_lookup,
    .create = ramfs_create,
    .link = ramfs_link,
    .unlink = ramfs_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = ramfs_rmdir,
    .mknod = ramfs_mknod,
};

}  // namespace

const char* ramfs_file_data(struct inode* ino) { return RAMFS_I(ino)->data; }

int ramfs_fill_super(super_block* sb, void*, int) {
  sb->s_maxbytes = 0x7fffffff;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  sb->s_time_gran = 1;
  struct inode* root = ramfs_get_inode(sb, nullptr, S_IFDIR | 0755, 0);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

namespace {

dentry* ramfs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

fs_type ramfs_fs_type = {.name = "ramfs", .fs_flags = 0, .mount = ramfs_mount, .kill_sb = kill_litter_super};

}  // namespace

int init_ramfs_fs() {
  static bool registered;
  if (registered) return 0;
  int err = register_filesystem(&ramfs_fs_type);
  if (!err) registered = true;
  return err;
}

}  // namespace krevo

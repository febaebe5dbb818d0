// kernfs inodes: made on demand from nodes, refreshed from them, and the persistent
// attributes and in-memory extended attributes that user space sets on nodes.
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/kernfs.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/namei.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/time.h>
#include <krevo/timekeeping.h>

#include "kernfs-internal.h"

namespace krevo {

namespace {

DEFINE_MUTEX(iattr_mutex);

constexpr char trusted_prefix[] = "trusted.";

// --- In-memory extended attributes --------------------------------------------------------

kernfs_xattr* xattr_find(kernfs_xattrs* xattrs, const char* name) {
  kernfs_xattr* x;
  list_for_each_entry(x, &xattrs->head, list) if (strcmp(x->name, name) == 0) return x;
  return nullptr;
}

int xattrs_get(kernfs_xattrs* xattrs, const char* name, void* buffer, size_t size) {
  SpinLockGuard g(xattrs->lock);
  kernfs_xattr* x = xattr_find(xattrs, name);
  if (!x) return -ENODATA;
  if (buffer) {
    if (size < x->size) return -ERANGE;
    memcpy(buffer, x->value, x->size);
  }
  return static_cast<int>(x->size);
}

void xattr_free(kernfs_xattr* x) {
  if (!x) return;
  kfree(x->name);
  kfree(x);
}

// Sets (value non-null) or removes (value null) the attribute, honouring the
// create/replace flags.
int xattrs_set(kernfs_xattrs* xattrs, const char* name, const void* value, size_t size, int flags) {
  kernfs_xattr* fresh = nullptr;
  if (value) {
    fresh = static_cast<kernfs_xattr*>(kmalloc(sizeof(kernfs_xattr) + size, GFP_KERNEL));
    if (!fresh) return -ENOMEM;
    fresh->name = kstrdup(name, GFP_KERNEL);
    if (!fresh->name) {
      kfree(fresh);
      return -ENOMEM;
    }
    fresh->size = size;
    memcpy(fresh->value, value, size);
  }
  kernfs_xattr* old;
  int err = 0;
  {
    SpinLockGuard g(xattrs->lock);
    old = xattr_find(xattrs, name);
    if (old && (flags & XATTR_CREATE)) {
      err = -EEXIST;
      old = nullptr;
    } else if (!old && (flags & XATTR_REPLACE)) {
      err = -ENODATA;
    } else {
      if (old) list_del(&old->list);
      if (fresh) list_add_tail(&fresh->list, &xattrs->head);
      fresh = nullptr;
    }
  }
  xattr_free(old);
  xattr_free(fresh);
  return err;
}

// The names, each NUL-terminated; "trusted." ones only for administrators.
ssize_t xattrs_list(kernfs_xattrs* xattrs, char* buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  size_t used = 0;
  SpinLockGuard g(xattrs->lock);
  kernfs_xattr* x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (!trusted && strncmp(x->name, trusted_prefix, sizeof(trusted_prefix) - 1) == 0) continue;
    size_t len = strlen(x->name) + 1;
    if (buffer) {
      if (size - used < len) return -ERANGE;
      memcpy(buffer + used, x->name, len);
    }
    used += len;
  }
  return static_cast<ssize_t>(used);
}

// --- Inodes -------------------------------------------------------------------------------

void set_default_inode_attr(struct inode* ino, umode_t mode) {
  ino->i_mode = mode;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
}

void set_inode_attr(struct inode* ino, const attr_change* iattr) {
  super_block* sb = ino->i_sb;
  ino->i_uid = iattr->new_uid;
  ino->i_gid = iattr->new_gid;
  ino->i_atime = timespec_trunc(iattr->new_atime, sb->s_time_gran);
  ino->i_mtime = timespec_trunc(iattr->new_mtime, sb->s_time_gran);
  ino->i_ctime = timespec_trunc(iattr->new_ctime, sb->s_time_gran);
}

// kernfs_mutex held.
void kernfs_refresh_inode(kernfs_node* kn, struct inode* ino) {
  ino->i_mode = kn->mode;
  if (kn->iattr) set_inode_attr(ino, &kn->iattr->ia_iattr);
  if (kernfs_type(kn) == KN_DIR) set_nlink(ino, static_cast<unsigned>(kn->dir.subdirs + 2));
}

void kernfs_init_inode(kernfs_node* kn, struct inode* ino) {
  kernfs_get(kn);
  ino->i_private = kn;
  ino->i_op = &kernfs_iops;
  set_default_inode_attr(ino, kn->mode);
  kernfs_refresh_inode(kn, ino);
  switch (kernfs_type(kn)) {
    case KN_DIR:
      ino->i_op = &kernfs_dir_iops;
      ino->i_fop = &kernfs_dir_fops;
      if (kn->flags & KN_EMPTY_DIR) make_empty_dir_inode(ino);
      break;
    case KN_FILE:
      ino->i_size = kn->attr.size;
      ino->i_fop = &kernfs_file_fops;
      break;
    case KN_LINK:
      ino->i_op = &kernfs_symlink_iops;
      break;
    default:
      BUG();
  }
  unlock_new_inode(ino);
}

// Stores the change's fields in the node's attributes; kernfs_mutex held.
int __kernfs_setattr(kernfs_node* kn, const attr_change* iattr) {
  kernfs_iattrs* attrs = kernfs_iattrs_of(kn);
  if (!attrs) return -ENOMEM;
  attr_change* iattrs = &attrs->ia_iattr;
  unsigned valid = iattr->valid;
  if (valid & CHG_UID) iattrs->new_uid = iattr->new_uid;
  if (valid & CHG_GID) iattrs->new_gid = iattr->new_gid;
  if (valid & CHG_ATIME) iattrs->new_atime = iattr->new_atime;
  if (valid & CHG_MTIME) iattrs->new_mtime = iattr->new_mtime;
  if (valid & CHG_CTIME) iattrs->new_ctime = iattr->new_ctime;
  if (valid & CHG_MODE) {
    umode_t mode = iattr->new_mode;
    iattrs->new_mode = kn->mode = mode;
  }
  return 0;
}

// --- Extended-attribute handlers --------------------------------------------------------

// The full name: the handler's prefix and the name after it.
class FullName {
 public:
  FullName(const kernfs_xattr_handler* h, const char* suffix) {
    size_t plen = strlen(h->prefix), slen = strlen(suffix);
    if (plen + slen >= sizeof(buf_)) return;
    memcpy(buf_, h->prefix, plen);
    memcpy(buf_ + plen, suffix, slen + 1);
    ok_ = true;
  }
  const char* get() const { return ok_ ? buf_ : nullptr; }

 private:
  char buf_[256] = {};
  bool ok_ = false;
};

int kernfs_xattr_get(const kernfs_xattr_handler* h, struct dentry*, struct inode* ino, const char* suffix,
                     void* value, size_t size) {
  FullName name(h, suffix);
  if (!name.get()) return -ERANGE;
  kernfs_iattrs* attrs = kernfs_iattrs_of(static_cast<kernfs_node*>(ino->i_private));
  if (!attrs) return -ENOMEM;
  return xattrs_get(&attrs->xattrs, name.get(), value, size);
}

int kernfs_xattr_set(const kernfs_xattr_handler* h, struct dentry*, struct inode* ino, const char* suffix,
                     const void* value, size_t size, int flags) {
  FullName name(h, suffix);
  if (!name.get()) return -ERANGE;
  kernfs_iattrs* attrs = kernfs_iattrs_of(static_cast<kernfs_node*>(ino->i_private));
  if (!attrs) return -ENOMEM;
  return xattrs_set(&attrs->xattrs, name.get(), value, size, flags);
}

// No security module keeps contexts here.
int kernfs_security_xattr_set(const kernfs_xattr_handler*, struct dentry*, struct inode* ino, const char*,
                              const void*, size_t, int) {
  kernfs_iattrs* attrs = kernfs_iattrs_of(static_cast<kernfs_node*>(ino->i_private));
  if (!attrs) return -ENOMEM;
  return -EOPNOTSUPP;
}

}  // namespace

const kernfs_xattr_handler kernfs_trusted_xattr_handler = {
    .prefix = trusted_prefix,
    .get = kernfs_xattr_get,
    .set = kernfs_xattr_set,
};

const kernfs_xattr_handler kernfs_security_xattr_handler = {
    .prefix = "security.",
    .get = kernfs_xattr_get,
    .set = kernfs_security_xattr_set,
};

const kernfs_xattr_handler* const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    nullptr,
};

timespec kernfs_now() { return __current_kernel_time(); }

kernfs_iattrs* kernfs_iattrs_of(kernfs_node* kn) {
  MutexGuard g(iattr_mutex);
  if (kn->iattr) return kn->iattr;
  auto* attrs = static_cast<kernfs_iattrs*>(kzalloc(sizeof(kernfs_iattrs), GFP_KERNEL));
  if (!attrs) return nullptr;
  attr_change* iattrs = &attrs->ia_iattr;
  iattrs->new_mode = kn->mode;
  iattrs->new_uid = GLOBAL_ROOT_UID;
  iattrs->new_gid = GLOBAL_ROOT_GID;
  iattrs->new_atime = iattrs->new_mtime = iattrs->new_ctime = kernfs_now();
  INIT_LIST_HEAD(&attrs->xattrs.head);
  spin_lock_init(&attrs->xattrs.lock);
  kn->iattr = attrs;
  return attrs;
}

void kernfs_free_iattrs(kernfs_iattrs* attrs) {
  kernfs_xattr *x, *n;
  list_for_each_entry_safe(x, n, &attrs->xattrs.head, list) xattr_free(x);
  kfree(attrs->ia_secdata);
  kfree(attrs);
}

int kernfs_setattr(kernfs_node* kn, const attr_change* iattr) {
  MutexGuard g(kernfs_mutex);
  return __kernfs_setattr(kn, iattr);
}

int kernfs_iop_setattr(struct dentry* d, attr_change* iattr) {
  struct inode* ino = d_inode(d);
  kernfs_node* kn = kernfs_dentry_node(d);
  if (!kn) return -EINVAL;
  MutexGuard g(kernfs_mutex);
  int error = setattr_prepare(d, iattr);
  if (error) return error;
  error = __kernfs_setattr(kn, iattr);
  if (error) return error;
  // A size change is accepted and has no effect.
  setattr_copy(ino, iattr);
  return 0;
}

int kernfs_iop_getattr(vfsmount*, struct dentry* d, inode_stat* stat) {
  struct inode* ino = d_inode(d);
  kernfs_node* kn = static_cast<kernfs_node*>(ino->i_private);
  {
    MutexGuard g(kernfs_mutex);
    kernfs_refresh_inode(kn, ino);
  }
  generic_fillattr(ino, stat);
  return 0;
}

int kernfs_iop_permission(struct inode* ino, int mask) {
  if (mask & ACC_NOT_BLOCK) return -ECHILD;
  kernfs_node* kn = static_cast<kernfs_node*>(ino->i_private);
  {
    MutexGuard g(kernfs_mutex);
    kernfs_refresh_inode(kn, ino);
  }
  return generic_permission(ino, mask);
}

ssize_t kernfs_iop_listxattr(struct dentry* d, char* buf, size_t size) {
  kernfs_iattrs* attrs = kernfs_iattrs_of(kernfs_dentry_node(d));
  if (!attrs) return -ENOMEM;
  return xattrs_list(&attrs->xattrs, buf, size);
}

struct inode* kernfs_get_inode(super_block* sb, kernfs_node* kn) {
  struct inode* ino = iget_locked(sb, kn->ino);
  if (ino && (ino->i_state & I_NEW)) kernfs_init_inode(kn, ino);
  return ino;
}

void kernfs_evict_inode(struct inode* ino) {
  kernfs_node* kn = static_cast<kernfs_node*>(ino->i_private);
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  kernfs_put(kn);
}

const inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace krevo

// What the kernfs files share among themselves: the locks, the persistent attributes,
// the super-block record and the operation tables.
#pragma once
#include <krevo/fs.h>
#include <krevo/kernfs.h>
#include <krevo/list.h>
#include <krevo/mutex.h>
#include <krevo/spinlock.h>

namespace krevo {

struct kmem_cache;

// One extended attribute kept in memory: its full name (prefix included) and value.
struct kernfs_xattr {
  list_head list;
  char* name;
  size_t size;
  char value[];
};

// The in-memory extended attributes of one node.
struct kernfs_xattrs {
  list_head head;
  spinlock_t lock;
};

// A node's persistent attributes, made on first need and freed with the node.
struct kernfs_iattrs {
  attr_change ia_iattr;  // mode, owner, group and the three times
  void* ia_secdata;      // always empty here
  u32 ia_secdata_len;
  kernfs_xattrs xattrs;
};

// The private record of one mounted super block.
struct kernfs_super_info {
  super_block* sb;
  kernfs_root* root;
  const void* ns;   // the tag the mount shows
  list_head node;   // in root->supers, under kernfs_mutex
};
inline kernfs_super_info* kernfs_info(super_block* sb) {
  return static_cast<kernfs_super_info*>(sb->s_fs_info);
}

// An extended-attribute handler: the names it serves start with prefix.
struct kernfs_xattr_handler {
  const char* prefix;
  int (*get)(const kernfs_xattr_handler* h, struct dentry* d, struct inode* ino, const char* name, void* value,
             size_t size);
  int (*set)(const kernfs_xattr_handler* h, struct dentry* d, struct inode* ino, const char* name,
             const void* value, size_t size, int flags);
};
// The create/replace flags of a set.
constexpr int XATTR_CREATE = 0x1, XATTR_REPLACE = 0x2;

extern ::krevo::mutex kernfs_mutex;
extern spinlock_t kernfs_rename_lock;
extern kmem_cache* kernfs_node_cache;
extern const super_operations kernfs_sops;
extern const inode_operations kernfs_iops, kernfs_dir_iops, kernfs_symlink_iops;
extern const dentry_operations kernfs_dops;
extern const file_operations kernfs_dir_fops, kernfs_file_fops;
extern const kernfs_xattr_handler kernfs_trusted_xattr_handler, kernfs_security_xattr_handler;
extern const kernfs_xattr_handler* const kernfs_xattr_handlers[];

// A node that can be used: not deactivated (active not negative).
inline bool kernfs_active(const kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }
inline kernfs_node* kernfs_dentry_node(const struct dentry* d) { return static_cast<kernfs_node*>(d->d_fsdata); }

// dir.cc
kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, umode_t mode, unsigned flags);
kernfs_node* __kernfs_new_node(kernfs_root* root, const char* name, umode_t mode, unsigned flags);
kernfs_node* kernfs_find_ns(kernfs_node* parent, const char* name, const void* ns);
unsigned kernfs_name_hash(const char* name, const void* ns);

// inode.cc
kernfs_iattrs* kernfs_iattrs_of(kernfs_node* kn);
void kernfs_free_iattrs(kernfs_iattrs* attrs);
void kernfs_evict_inode(struct inode* ino);
int kernfs_iop_permission(struct inode* ino, int mask);
int kernfs_iop_setattr(struct dentry* d, attr_change* iattr);
int kernfs_iop_getattr(vfsmount* mnt, struct dentry* d, inode_stat* stat);
ssize_t kernfs_iop_listxattr(struct dentry* d, char* buf, size_t size);
// The current wall-clock time.
timespec kernfs_now();

// file.cc
void kernfs_file_init();
void kernfs_unmap_bin_file(kernfs_node* kn);

}  // namespace krevo

// Internal instances of kernel-only file systems: an instance made through the ordinary
// mount path (`kern_mount_data`) with a directory root, its entries never hashed and its
// inodes never cached.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/mount.h>
#include <krevo/stat.h>
#include "pseudo_mount.h"

namespace krevo {

namespace {

struct internal_fs {
  unsigned long magic;
  const super_operations* ops;
  const dentry_operations* dops;
};

int fill_internal(super_block* sb, void* data, int) {
  static const super_operations no_ops{};
  const auto* c = static_cast<const internal_fs*>(data);
  sb->s_op = c->ops ? c->ops : &no_ops;
  sb->s_d_op = c->dops;
  sb->s_magic = c->magic;
  sb->s_flags |= MS_NOUSER;
  sb->s_time_gran = 1;
  sb->s_maxbytes = 0x7fffffffffffffffll;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  struct inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0600;
  root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry* mount_internal(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, fill_internal);
}

}  // namespace

vfsmount* make_internal_mount(fs_type* type, unsigned long magic, const super_operations* ops,
                              const dentry_operations* dops) {
  if (!type->mount) type->mount = mount_internal;
  if (!type->kill_sb) type->kill_sb = kill_anon_super;
  internal_fs c{magic, ops, dops};
  vfsmount* m = kern_mount_data(type, &c);
  return IS_ERR(m) ? nullptr : m;
}

}  // namespace krevo

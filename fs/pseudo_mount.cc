// Internal instances of kernel-only file systems. Their entries are never hashed and
// their inodes never cached, so nothing reclaims from them: no shrinker is registered.
#include <krevo/dcache.h>
#include <krevo/list_lru.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include "pseudo_mount.h"

namespace krevo {

vfsmount* make_internal_mount(const fs_type* type, unsigned long magic, const super_operations* ops,
                              const dentry_operations* dops) {
  static const super_operations no_ops{};
  auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
  if (!sb) return nullptr;
  sb->s_op = ops ? ops : &no_ops;
  sb->s_d_op = dops;
  sb->s_type = type;
  sb->s_magic = magic;
  sb->s_flags = MS_ACTIVE | MS_NOUSER;
  sb->s_time_gran = 1;
  sb->s_maxbytes = 0x7fffffffffffffffll;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  strscpy(sb->s_id, type->name, sizeof(sb->s_id));
  init_rwsem(&sb->s_umount);
  mutex_init(&sb->s_vfs_rename_mutex);
  spin_lock_init(&sb->s_inode_list_lock);
  INIT_LIST_HEAD(&sb->s_inodes);
  INIT_HLIST_BL_HEAD(&sb->s_anon);
  if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru)) {
    kfree(sb);
    return nullptr;
  }
  struct inode* root = new_inode(sb);
  if (root) {
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  }
  sb->s_root = d_make_root(root);
  auto* m = static_cast<mount*>(kzalloc(sizeof(mount), GFP_KERNEL));
  if (!sb->s_root || !m) {
    // Kept: start-up stops the system when an internal mount fails.
    kfree(m);
    return nullptr;
  }
  m->mnt_parent = m;
  m->mnt_mountpoint = sb->s_root;
  m->mnt.mnt_root = sb->s_root;
  m->mnt.mnt_sb = sb;
  m->mnt_count.store(1, mo::relaxed);
  return &m->mnt;
}

}  // namespace krevo

// kernfs mounts: one super block per hierarchy and tag, its operations, and the way from
// nodes to directory entries and back.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/kernfs.h>
#include <krevo/lock_guard.h>
#include <krevo/namei.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/user_namespace.h>

#include "kernfs-internal.h"

namespace krevo {

kmem_cache* kernfs_node_cache;

namespace {

int kernfs_sop_remount_fs(super_block* sb, int* flags, char* data) {
  kernfs_root* root = kernfs_info(sb)->root;
  const kernfs_syscall_ops* scops = root->syscall_ops;
  if (scops && scops->remount_fs) return scops->remount_fs(root, flags, data);
  return 0;
}

int kernfs_sop_show_options(seq_file* sf, struct dentry* d) {
  kernfs_root* root = kernfs_root_from_sb(d->d_sb);
  const kernfs_syscall_ops* scops = root->syscall_ops;
  if (scops && scops->show_options) return scops->show_options(sf, root);
  return 0;
}

int kernfs_sop_show_path(seq_file* sf, struct dentry* d) {
  kernfs_node* node = kernfs_dentry_node(d);
  kernfs_root* root = kernfs_root_of(node);
  const kernfs_syscall_ops* scops = root->syscall_ops;
  if (scops && scops->show_path) return scops->show_path(sf, node, root);
  (void)seq_dentry(sf, d, " \t\n\\");
  return 0;
}

int kernfs_test_super(super_block* sb, void* data) {
  kernfs_super_info* sb_info = kernfs_info(sb);
  auto* info = static_cast<kernfs_super_info*>(data);
  return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(super_block* sb, void* data) {
  int error = set_anon_super(sb, data);
  if (!error) sb->s_fs_info = data;
  return error;
}

int kernfs_fill_super(super_block* sb, unsigned long magic) {
  kernfs_super_info* info = kernfs_info(sb);
  info->sb = sb;
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = magic;
  sb->s_op = &kernfs_sops;
  sb->s_xattr = reinterpret_cast<const void* const*>(kernfs_xattr_handlers);
  sb->s_time_gran = 1;
  sb->s_d_op = &kernfs_dops;
  struct inode* ino;
  {
    MutexGuard g(kernfs_mutex);
    ino = kernfs_get_inode(sb, info->root->kn);
  }
  if (!ino) return -ENOMEM;
  struct dentry* root = d_make_root(ino);
  if (!root) return -ENOMEM;
  kernfs_get(info->root->kn);
  root->d_fsdata = info->root->kn;
  sb->s_root = root;
  return 0;
}

// The child of parent on the way down to kn.
kernfs_node* find_next_ancestor(kernfs_node* child, kernfs_node* parent) {
  if (child == parent) return nullptr;
  while (child->parent != parent) {
    if (!child->parent) return nullptr;
    child = child->parent;
  }
  return child;
}

}  // namespace

const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

kernfs_root* kernfs_root_from_sb(super_block* sb) {
  if (sb->s_op == &kernfs_sops) return kernfs_info(sb)->root;
  return nullptr;
}

const void* kernfs_super_ns(super_block* sb) { return kernfs_info(sb)->ns; }

kernfs_node* kernfs_node_from_dentry(struct dentry* d) {
  if (d->d_sb->s_op == &kernfs_sops) return kernfs_dentry_node(d);
  return nullptr;
}

struct dentry* kernfs_node_dentry(kernfs_node* kn, super_block* sb) {
  BUG_ON(sb->s_op != &kernfs_sops);
  struct dentry* d = dentry_get(sb->s_root);
  if (!kn->parent) return d;
  kernfs_node* knparent = find_next_ancestor(kn, nullptr);
  if (WARN_ON(!knparent)) {
    dput(d);
    return ERR_PTR<struct dentry>(-EINVAL);
  }
  for (;;) {
    kernfs_node* kntmp = find_next_ancestor(kn, knparent);
    if (WARN_ON(!kntmp)) {
      dput(d);
      return ERR_PTR<struct dentry>(-EINVAL);
    }
    struct dentry* dtmp = lookup_one_len_unlocked(kntmp->name, d, static_cast<int>(strlen(kntmp->name)));
    dput(d);
    if (IS_ERR(dtmp)) return dtmp;
    knparent = kntmp;
    d = dtmp;
    if (knparent == kn) return d;
  }
}

super_block* kernfs_pin_sb(kernfs_root* root, const void* ns) {
  MutexGuard g(kernfs_mutex);
  kernfs_super_info* info;
  list_for_each_entry(info, &root->supers, node) {
    if (info->ns != ns) continue;
    super_block* sb = info->sb;
    if (!atomic_inc_not_zero(&sb->s_active)) return ERR_PTR<super_block>(-EINVAL);
    return sb;
  }
  return nullptr;
}

struct dentry* kernfs_mount_ns(fs_type* fs_type, int flags, kernfs_root* root, unsigned long magic,
                               bool* new_sb_created, const void* ns) {
  auto* info = static_cast<kernfs_super_info*>(kzalloc(sizeof(kernfs_super_info), GFP_KERNEL));
  if (!info) return ERR_PTR<struct dentry>(-ENOMEM);
  info->root = root;
  info->ns = ns;
  INIT_LIST_HEAD(&info->node);

  super_block* sb = sget_userns(fs_type, kernfs_test_super, kernfs_set_super, flags, &init_user_ns, info);
  if (IS_ERR(sb) || sb->s_fs_info != info) kfree(info);
  if (IS_ERR(sb)) return ERR_PTR<struct dentry>(PTR_ERR(sb));
  if (new_sb_created) *new_sb_created = !sb->s_root;

  if (!sb->s_root) {
    kernfs_super_info* sb_info = kernfs_info(sb);
    int error = kernfs_fill_super(sb, magic);
    if (error) {
      deactivate_locked_super(sb);
      return ERR_PTR<struct dentry>(error);
    }
    sb->s_flags |= MS_ACTIVE;
    MutexGuard g(kernfs_mutex);
    list_add(&sb_info->node, &root->supers);
  }
  return dentry_get(sb->s_root);
}

void kernfs_kill_sb(super_block* sb) {
  kernfs_super_info* info = kernfs_info(sb);
  {
    MutexGuard g(kernfs_mutex);
    list_del(&info->node);
  }
  // The root entry's node reference goes with the entry (its release operation).
  kill_anon_super(sb);
  kfree(info);
}

void kernfs_init() {
  kernfs_node_cache =
      kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC, nullptr);
  kernfs_file_init();
}

}  // namespace krevo

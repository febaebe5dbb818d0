// The sysfs hierarchy and its file-system type: one super block per network namespace
// tag, visible to user namespaces.
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kobject.h>
#include "sysfs.h"

namespace krevo {

kernfs_root* sysfs_root;
kernfs_node* sysfs_root_kn;

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;
// The instance may be mounted by user namespaces that can see it.
constexpr unsigned long SB_I_USERNS_VISIBLE = 0x10;

dentry* sysfs_mount(fs_type* type, int flags, const char*, void*) {
  if (!(flags & MS_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)) return ERR_PTR<dentry>(-EPERM);
  const void* ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
  bool new_sb = false;
  dentry* root = kernfs_mount_ns(type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
  if (IS_ERR(root) || !new_sb)
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
  else
    root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
  return root;
}

void sysfs_kill_sb(super_block* sb) {
  const void* ns = kernfs_super_ns(sb);
  kernfs_kill_sb(sb);
  kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

fs_type sysfs_fs_type = {.name = "sysfs", .fs_flags = FS_USERNS_MOUNT, .mount = sysfs_mount, .kill_sb = sysfs_kill_sb};

}  // namespace

int sysfs_init() {
  kernfs_root* root = kernfs_create_root(nullptr, ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
  if (IS_ERR_OR_NULL(root)) return root ? static_cast<int>(PTR_ERR(root)) : -ENOMEM;
  sysfs_root = root;
  sysfs_root_kn = root->kn;
  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_destroy_root(sysfs_root);
    sysfs_root = nullptr;
    sysfs_root_kn = nullptr;
    return err;
  }
  return 0;
}

}  // namespace krevo

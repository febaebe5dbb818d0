// sysfs directories: one per kernel object below its parent's (or the root), renamed and
// moved with it; permanently empty mount points; the duplicate-name warning.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/kobject.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include "sysfs.h"

namespace krevo {

DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(kernfs_node* parent, const char* name) {
  auto* buf = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (buf) (void)kernfs_path(parent, buf, PATH_MAX);
  WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
  kfree(buf);
}

kernfs_node* sysfs_get_dir_of(kobject* kobj) {
  SpinLockGuard g(sysfs_symlink_target_lock);
  kernfs_node* kn = kobj->sd;
  if (kn) kernfs_get(kn);
  return kn;
}

int sysfs_create_dir_ns(kobject* kobj, const void* ns) {
  BUG_ON(!kobj);
  kernfs_node* parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
  if (!parent) return -ENOENT;
  kernfs_node* kn = kernfs_create_dir_ns(parent, kobject_name(kobj), SYSFS_DIR_MODE, kobj, ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, kobject_name(kobj));
    return static_cast<int>(PTR_ERR(kn));
  }
  kobj->sd = kn;
  return 0;
}

void sysfs_remove_dir(kobject* kobj) {
  kernfs_node* kn = kobj->sd;
  // Linkers read the node under the lock: once it is cleared, no new link finds it.
  {
    SpinLockGuard g(sysfs_symlink_target_lock);
    kobj->sd = nullptr;
  }
  if (kn) {
    WARN_ON_ONCE(kernfs_type(kn) != KN_DIR);
    kernfs_remove(kn);
  }
}

int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns) {
  kernfs_node* parent = kernfs_get_parent(kobj->sd);
  int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
  kernfs_put(parent);
  return ret;
}

int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent_kobj, const void* new_ns) {
  kernfs_node* kn = kobj->sd;
  kernfs_node* new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
  return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject* parent_kobj, const char* name) {
  kernfs_node* parent = parent_kobj->sd;
  kernfs_node* kn = kernfs_create_empty_dir(parent, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
    return static_cast<int>(PTR_ERR(kn));
  }
  return 0;
}

void sysfs_remove_mount_point(kobject* parent_kobj, const char* name) {
  (void)kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

}  // namespace krevo

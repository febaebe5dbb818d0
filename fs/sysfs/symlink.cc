// Symbolic links between object directories: made in an object's directory (or the
// root) to another object's, removed, deleted with the target's tag, and renamed.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/kobject.h>
#include <krevo/lock_guard.h>
#include "sysfs.h"

namespace krevo {

namespace {

int sysfs_do_create_link_sd(kernfs_node* parent, kobject* target_kobj, const char* name, bool warn) {
  BUG_ON(!name || !parent);
  // The target object is not ours: its directory may go at any time.
  kernfs_node* target = sysfs_get_dir_of(target_kobj);
  if (!target) return -ENOENT;
  kernfs_node* kn = kernfs_create_link(parent, name, target);
  kernfs_put(target);
  if (!IS_ERR(kn)) return 0;
  if (warn && PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
  return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(kobject* kobj, kobject* target, const char* name, bool warn) {
  kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
  if (!parent) return -EFAULT;
  return sysfs_do_create_link_sd(parent, target, name, warn);
}

}  // namespace

int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name) {
  return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name) {
  return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name) {
  return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject* kobj, kobject* targ, const char* name) {
  const void* ns = nullptr;
  {
    SpinLockGuard g(sysfs_symlink_target_lock);
    if (targ->sd && kernfs_ns_enabled(kobj->sd)) ns = targ->sd->ns;
  }
  (void)kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(kobject* kobj, const char* name) {
  kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
  (void)kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(kobject* kobj, kobject* targ, const char* old, const char* new_name, const void* new_ns) {
  kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
  const void* old_ns = targ->sd ? targ->sd->ns : nullptr;
  kernfs_node* kn = kernfs_find_and_get_ns(parent, old, old_ns);
  if (!kn) return -ENOENT;
  int result = -EINVAL;
  if (kernfs_type(kn) == KN_LINK && kn->symlink.target_kn->priv == targ)
    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
  kernfs_put(kn);
  return result;
}

}  // namespace krevo

// What the sysfs files share: the hierarchy and the lock over other objects' directory
// nodes.
#pragma once
#include <krevo/kernfs.h>
#include <krevo/spinlock.h>
#include <krevo/sysfs.h>

namespace krevo {

extern kernfs_root* sysfs_root;
// Held while reading another object's directory node and taking a reference on it (the
// linking code does not own the target object); never across kernfs calls.
extern spinlock_t sysfs_symlink_target_lock;

// Directories of objects, groups and links: rwxr-xr-x.
constexpr umode_t SYSFS_DIR_MODE = 0755;

// The directory node of an object that someone else owns, with a reference; or null.
kernfs_node* sysfs_get_dir_of(kobject* kobj);

// Undoes a creation that failed at attrs[failed]: removes the files this call made for
// attrs[0, failed), each known by its node carrying that attribute. A file of the same
// name that another owner made (the one that refused the failing name, say) stays.
void sysfs_remove_made(kernfs_node* parent, const attribute* const* attrs, size_t failed);

}  // namespace krevo

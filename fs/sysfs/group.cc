// Attribute groups: sets of attribute files made, updated and removed together, in the
// object's directory or in a subdirectory named after the group, with a visibility hook
// that may hide files or change their modes; merged groups and links inside groups.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/kobject.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include "sysfs.h"

namespace krevo {

namespace {

// The mode bits a group's file may have: read-write for owner and group, read for others,
// and the preallocation request.
constexpr umode_t GROUP_FILE_MODE_MASK = SYSFS_PREALLOC | 0664;
static_assert(GROUP_FILE_MODE_MASK == 0x11b4);

void remove_files(kernfs_node* parent, const attribute_group* grp) {
  if (grp->attrs)
    for (attribute* const* attr = grp->attrs; *attr; attr++) (void)kernfs_remove_by_name(parent, (*attr)->name);
  if (grp->bin_attrs)
    for (bin_attribute* const* battr = grp->bin_attrs; *battr; battr++)
      (void)kernfs_remove_by_name(parent, (*battr)->attr.name);
}

umode_t checked_mode(const char* name, umode_t mode) {
  WARN(mode & ~GROUP_FILE_MODE_MASK, "Attribute %s: Invalid permissions 0%o\n", name, mode);
  return mode & GROUP_FILE_MODE_MASK;
}

// Where a creation stopped: the failing index in attrs, or (with in_bin) in bin_attrs
// after every plain attribute.
struct failure {
  int error = 0;
  bool in_bin = false;
  size_t index = 0;
};

failure create_files(kernfs_node* parent, kobject* kobj, const attribute_group* grp, bool update) {
  failure f;
  if (grp->attrs) {
    for (size_t i = 0; grp->attrs[i]; i++) {
      attribute* attr = grp->attrs[i];
      // An update makes each file anew, so that a changed answer of the hook counts.
      if (update) (void)kernfs_remove_by_name(parent, attr->name);
      umode_t mode = attr->mode;
      if (grp->is_visible) {
        mode = grp->is_visible(kobj, attr, static_cast<int>(i));
        if (!mode) continue;
      }
      f.error = sysfs_add_file_mode_ns(parent, attr, false, checked_mode(attr->name, mode), nullptr);
      if (f.error) {
        f.index = i;
        return f;
      }
    }
  }
  if (grp->bin_attrs) {
    for (size_t i = 0; grp->bin_attrs[i]; i++) {
      bin_attribute* battr = grp->bin_attrs[i];
      if (update) (void)kernfs_remove_by_name(parent, battr->attr.name);
      umode_t mode = battr->attr.mode;
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(kobj, battr, static_cast<int>(i));
        if (!mode) continue;
      }
      f.error = sysfs_add_file_mode_ns(parent, &battr->attr, true, checked_mode(battr->attr.name, mode), nullptr);
      if (f.error) {
        f.in_bin = true;
        f.index = i;
        return f;
      }
    }
  }
  return f;
}

size_t count_of(attribute* const* attrs) {
  size_t n = 0;
  if (attrs)
    while (attrs[n]) n++;
  return n;
}

// Undoes a failed creation in a directory the group shares with others: only the files
// made by this call go (a name refused as a duplicate is another owner's file).
void remove_made_files(kernfs_node* parent, const attribute_group* grp, const failure& f) {
  if (grp->attrs) sysfs_remove_made(parent, grp->attrs, f.in_bin ? count_of(grp->attrs) : f.index);
  if (f.in_bin) {
    for (size_t i = 0; i < f.index; i++) {
      const attribute* attr = &grp->bin_attrs[i]->attr;
      sysfs_remove_made(parent, &attr, 1);
    }
  }
}

int internal_create_group(kobject* kobj, bool update, const attribute_group* grp) {
  BUG_ON(!kobj || (!update && !kobj->sd));
  // An update may come before the object has a directory.
  if (!kobj->sd) return -EINVAL;
  if (!grp->attrs && !grp->bin_attrs) {
    WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
         grp->name ? grp->name : "");
    return -EINVAL;
  }
  kernfs_node* kn;
  if (grp->name) {
    kn = kernfs_create_dir(kobj->sd, grp->name, SYSFS_DIR_MODE, kobj);
    if (IS_ERR(kn)) {
      if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(kobj->sd, grp->name);
      return static_cast<int>(PTR_ERR(kn));
    }
  } else {
    kn = kobj->sd;
  }
  kernfs_get(kn);
  failure f = create_files(kn, kobj, grp, update);
  if (f.error) {
    if (update)
      remove_files(kn, grp);
    else if (!grp->name)
      remove_made_files(kn, grp, f);
    if (grp->name) kernfs_remove(kn);
  }
  kernfs_put(kn);
  return f.error;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, false, grp); }

int sysfs_update_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, true, grp); }

int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int err = sysfs_create_group(kobj, groups[i]);
    if (err) {
      while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
      return err;
    }
  }
  return 0;
}

void sysfs_remove_group(kobject* kobj, const attribute_group* grp) {
  kernfs_node* parent = kobj->sd;
  kernfs_node* kn;
  if (grp->name) {
    kn = kernfs_find_and_get(parent, grp->name);
    if (!kn) {
      WARN(1, KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    kernfs_get(kn);
  }
  remove_files(kn, grp);
  if (grp->name) kernfs_remove(kn);
  kernfs_put(kn);
}

void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject* kobj, const attribute_group* grp) {
  kernfs_node* parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return -ENOENT;
  int err = 0;
  size_t i;
  for (i = 0; grp->attrs[i] && !err; i++) err = sysfs_add_file(parent, grp->attrs[i], false);
  if (err) sysfs_remove_made(parent, grp->attrs, i - 1);
  kernfs_put(parent);
  return err;
}

void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp) {
  kernfs_node* parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return;
  for (attribute* const* attr = grp->attrs; *attr; attr++) (void)kernfs_remove_by_name(parent, (*attr)->name);
  kernfs_put(parent);
}

int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target, const char* link_name) {
  kernfs_node* parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent) return -ENOENT;
  int err = sysfs_create_link_sd(parent, target, link_name);
  kernfs_put(parent);
  return err;
}

void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name) {
  kernfs_node* parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent) return;
  (void)kernfs_remove_by_name(parent, link_name);
  kernfs_put(parent);
}

int __compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target_kobj, const char* target_name) {
  kernfs_node* target = sysfs_get_dir_of(target_kobj);
  if (!target) return -ENOENT;
  kernfs_node* entry = kernfs_find_and_get(target, target_name);
  if (!entry) {
    kernfs_put(target);
    return -ENOENT;
  }
  kernfs_node* link = kernfs_create_link(kobj->sd, target_name, entry);
  if (IS_ERR(link) && PTR_ERR(link) == -EEXIST) sysfs_warn_dup(kobj->sd, target_name);
  kernfs_put(entry);
  kernfs_put(target);
  return IS_ERR(link) ? static_cast<int>(PTR_ERR(link)) : 0;
}

}  // namespace krevo

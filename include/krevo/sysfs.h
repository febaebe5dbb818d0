// sysfs: the kernel objects as a directory tree (mounted at /sys). One kernfs hierarchy
// whose directory nodes carry a kernel object and whose file nodes carry an attribute; a
// read or write of an attribute file calls the show or store of the object's type.
#pragma once
#include <krevo/compiler.h>
#include <krevo/kernfs.h>
#include <krevo/types.h>

namespace krevo {

struct kobject;
struct bin_attribute;
struct filp;
struct vm_area_struct;

// An attribute (usually static, embedded first in a typed attribute record).
struct attribute {
  const char* name;
  umode_t mode;
};
// The mode bit that asks for a file whose buffer is allocated at open.
constexpr umode_t SYSFS_PREALLOC = 0x1000;

struct attribute_group {
  const char* name;  // null: the files go into the object's own directory
  // The mode for attribute number n of attrs, 0 to leave it out.
  umode_t (*is_visible)(kobject* kobj, attribute* attr, int n) = nullptr;
  umode_t (*is_bin_visible)(kobject* kobj, bin_attribute* attr, int n) = nullptr;
  attribute** attrs = nullptr;          // null-terminated, or null
  bin_attribute** bin_attrs = nullptr;  // null-terminated, or null
};

struct bin_attribute {
  attribute attr;
  size_t size;  // shown as the file's size; 0: no limit
  void* priv;   // the owner's
  ssize_t (*read)(filp* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count) = nullptr;
  ssize_t (*write)(filp* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count) = nullptr;
  int (*mmap)(filp* f, kobject* kobj, bin_attribute* attr, vm_area_struct* vma) = nullptr;
};

// The show and store of a kind of kernel object.
struct sysfs_ops {
  ssize_t (*show)(kobject* kobj, attribute* attr, char* buf) = nullptr;
  ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count) = nullptr;
};

extern kernfs_node* sysfs_root_kn;

// --- Directories ------------------------------------------------------------------------

[[nodiscard]] int sysfs_create_dir_ns(kobject* kobj, const void* ns);
void sysfs_remove_dir(kobject* kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent_kobj, const void* new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject* parent_kobj, const char* name);
void sysfs_remove_mount_point(kobject* parent_kobj, const char* name);

// --- Files --------------------------------------------------------------------------------

[[nodiscard]] int sysfs_add_file_mode_ns(kernfs_node* parent, const attribute* attr, bool is_bin, umode_t mode,
                                         const void* ns);
[[nodiscard]] int sysfs_add_file(kernfs_node* parent, const attribute* attr, bool is_bin);
[[nodiscard]] int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns);
[[nodiscard]] inline int sysfs_create_file(kobject* kobj, const attribute* attr) {
  return sysfs_create_file_ns(kobj, attr, nullptr);
}
[[nodiscard]] int sysfs_create_files(kobject* kobj, const attribute* const* attrs);
void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns);
inline void sysfs_remove_file(kobject* kobj, const attribute* attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject* kobj, const attribute* const* attrs);
bool sysfs_remove_file_self(kobject* kobj, const attribute* attr);
[[nodiscard]] int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group);
void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group);
[[nodiscard]] int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode);
[[nodiscard]] int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);
// Tells pollers of the file (in the subdirectory dir, when given) that it changed.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);

// --- Links ----------------------------------------------------------------------------------

[[nodiscard]] int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_delete_link(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
                                       const void* new_ns);

// --- Groups ---------------------------------------------------------------------------------

[[nodiscard]] int sysfs_create_group(kobject* kobj, const attribute_group* grp);
[[nodiscard]] int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups);
[[nodiscard]] int sysfs_update_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups);
[[nodiscard]] int sysfs_merge_group(kobject* kobj, const attribute_group* grp);
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target,
                                          const char* link_name);
void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name);
[[nodiscard]] int __compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target_kobj,
                                                         const char* target_name);

// --- Start-up ---------------------------------------------------------------------------------

// Makes the hierarchy and registers the "sysfs" type: 0 or the registration's error.
int sysfs_init();

// The kernel warning about a name that is already in the directory (its path from the
// root, then the name).
void sysfs_warn_dup(kernfs_node* parent, const char* name);

}  // namespace krevo

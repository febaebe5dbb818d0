// Kernel objects (interim): named, reference-counted records with a parent and a type,
// each shown as a sysfs directory while it is added; sets of them (ksets) whose members
// are found by name. Hot-plug events are not sent.
#pragma once
#include <krevo/kref.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/sysfs.h>
#include <krevo/types.h>

namespace krevo {

struct kset;
struct kset_uevent_ops;

// A kind of kernel object: how it is freed and how its attributes are read and written.
struct kobj_type {
  void (*release)(kobject* kobj) = nullptr;
  const ::krevo::sysfs_ops* sysfs_ops = nullptr;
};

struct kobject {
  const char* name;
  list_head entry;  // in the kset's list
  kobject* parent;  // referenced while added
  struct kset* kset;
  const kobj_type* ktype;
  kernfs_node* sd;  // the sysfs directory, set while it exists
  struct kref kref;
  bool state_initialized;
  bool state_in_sysfs;
};

struct kset {
  list_head list;  // the members
  spinlock_t list_lock;
  kobject kobj;
  const kset_uevent_ops* uevent_ops;
};

// An attribute of an object made by kobject_create_and_add (or of any type using
// kobj_sysfs_ops): its own show and store.
struct kobj_attribute {
  attribute attr;
  ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf) = nullptr;
  ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count) = nullptr;
};
extern const sysfs_ops kobj_sysfs_ops;

inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

// Hot-plug actions.
enum kobject_action { KOBJ_ADD, KOBJ_REMOVE, KOBJ_CHANGE, KOBJ_MOVE, KOBJ_ONLINE, KOBJ_OFFLINE, KOBJ_MAX };

// The objects of /sys/kernel (made by ksysfs_init) and /sys/fs (made by mnt_init).
extern kobject* kernel_kobj;
extern kobject* fs_kobj;
// Makes /sys/kernel (a core start-up call, after the hierarchy exists).
int ksysfs_init();

// Gives the object its type and first reference, names it and makes its directory below
// the parent's (or the kset's, or the root): 0 or an error, after which the caller still
// drops its reference.
[[nodiscard]] int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt,
                                       ...) __printf(4, 5);
// A new object with a directory below the parent's, freed at its last put; null on failure.
kobject* kobject_create_and_add(const char* name, kobject* parent);
kobject* kobject_get(kobject* kobj);
// Drops a reference; the last one removes the directory and calls the type's release.
void kobject_put(kobject* kobj);
// Sends nothing: hot-plug events have no listener here. 0.
int kobject_uevent(kobject* kobj, kobject_action action);
// The action named by the first count bytes of buf ("add", "remove", ...): 0 and *type,
// or -EINVAL.
[[nodiscard]] int kobject_action_type(const char* buf, size_t count, kobject_action* type);

// A new set (a kernel object whose directory holds its members'), gone at its last put.
kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent_kobj);
// The member of that name with a reference taken, or null.
kobject* kset_find_obj(kset* k, const char* name);

// Namespace tags of sysfs directories: no kind of tag is registered, so every caller may
// mount and the current tag is none.
bool kobj_ns_current_may_mount(int type);
const void* kobj_ns_grab_current(int type);
void kobj_ns_drop(int type, const void* ns);
constexpr int KOBJ_NS_TYPE_NET = 1;

}  // namespace krevo

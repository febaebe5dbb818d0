// Kernel objects (interim): names, parents, types, reference counts with release, a
// sysfs directory per added object, ksets with their member list, and /sys/kernel. No
// hot-plug event is ever sent.
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/kobject.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/sysfs.h>

namespace krevo {

kobject* kernel_kobj;

namespace {

void kobject_init_internal(kobject* kobj) {
  kref_init(&kobj->kref);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->state_in_sysfs = false;
  kobj->state_initialized = true;
}

void kobject_init(kobject* kobj, const kobj_type* ktype) {
  if (!ktype) {
    pr_err("kobject (%p): must have a ktype to be initialized properly!\n", kobj);
    dump_stack();
  }
  if (kobj->state_initialized) {
    pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->ktype = ktype;
}

void kobj_kset_join(kobject* kobj) {
  if (!kobj->kset) return;
  (void)kobject_get(&kobj->kset->kobj);
  SpinLockGuard g(kobj->kset->list_lock);
  list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(kobject* kobj) {
  if (!kobj->kset) return;
  {
    SpinLockGuard g(kobj->kset->list_lock);
    list_del_init(&kobj->entry);
  }
  kobject_put(&kobj->kset->kobj);
}

int kobject_add_internal(kobject* kobj) {
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
    return -EINVAL;
  }
  kobject* parent = kobject_get(kobj->parent);
  // A member of a set without a parent goes below the set.
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }
  int err = sysfs_create_dir_ns(kobj, nullptr);
  if (err) {
    kobj_kset_leave(kobj);
    kobject_put(parent);
    kobj->parent = nullptr;
    pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), err,
           parent ? kobject_name(parent) : "<NULL>");
    return err;
  }
  kobj->state_in_sysfs = true;
  return 0;
}

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list vargs) {
  const char* name = kvasprintf_const(GFP_KERNEL, fmt, vargs);
  if (!name) return -ENOMEM;
  kfree_const(kobj->name);
  kobj->name = name;
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

// Removes the directory and leaves the set; the parent's reference goes.
void kobject_del(kobject* kobj) {
  sysfs_remove_dir(kobj);
  kobj->state_in_sysfs = false;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

void kobject_release(kref* k) {
  kobject* kobj = container_of(k, kobject, kref);
  const kobj_type* t = kobj->ktype;
  const char* name = kobj->name;
  if (kobj->state_in_sysfs) kobject_del(kobj);
  if (t && t->release) {
    t->release(kobj);
  } else {
    pr_err("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n", name,
           kobj);
  }
  kfree_const(name);
}

// --- Objects made here: attributes with show and store of their own ---------------------

ssize_t kobj_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* ka = container_of(attr, kobj_attribute, attr);
  return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  auto* ka = container_of(attr, kobj_attribute, attr);
  return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }

const kobj_type dynamic_kobj_ktype = {.release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

void kset_release(kobject* kobj) { kfree(to_kset(kobj)); }

const kobj_type kset_ktype = {.release = kset_release, .sysfs_ops = &kobj_sysfs_ops};

// The hot-plug action names, indexed by kobject_action.
constexpr const char* kobject_actions[] = {"add", "remove", "change", "move", "online", "offline"};
static_assert(sizeof(kobject_actions) / sizeof(kobject_actions[0]) == KOBJ_MAX);

}  // namespace

const sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store};

int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...) {
  kobject_init(kobj, ktype);
  va_list args;
  va_start(args, fmt);
  int err = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return err;
}

kobject* kobject_create_and_add(const char* name, kobject* parent) {
  auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!kobj) return nullptr;
  if (kobject_init_and_add(kobj, &dynamic_kobj_ktype, parent, "%s", name)) {
    kobject_put(kobj);
    return nullptr;
  }
  return kobj;
}

kobject* kobject_get(kobject* kobj) {
  if (kobj) {
    if (!kobj->state_initialized)
      WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n", kobj->name, kobj);
    kref_get(&kobj->kref);
  }
  return kobj;
}

void kobject_put(kobject* kobj) {
  if (!kobj) return;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n", kobj->name, kobj);
  kref_put(&kobj->kref, kobject_release);
}

int kobject_uevent(kobject*, kobject_action) { return 0; }

int kobject_action_type(const char* buf, size_t count, kobject_action* type) {
  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0')) count--;
  if (!count) return -EINVAL;
  for (int action = 0; action < KOBJ_MAX; action++) {
    const char* name = kobject_actions[action];
    if (strncmp(name, buf, count) == 0 && name[count] == '\0') {
      *type = static_cast<kobject_action>(action);
      return 0;
    }
  }
  return -EINVAL;
}

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent_kobj) {
  auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
  if (!k) return nullptr;
  k->uevent_ops = uevent_ops;
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
  if (kobject_init_and_add(&k->kobj, &kset_ktype, parent_kobj, "%s", name)) {
    kobject_put(&k->kobj);
    return nullptr;
  }
  (void)kobject_uevent(&k->kobj, KOBJ_ADD);
  return k;
}

kobject* kset_find_obj(kset* k, const char* name) {
  SpinLockGuard g(k->list_lock);
  kobject* member;
  list_for_each_entry(member, &k->list, entry) {
    // A member whose last reference is going is not found.
    if (member->name && !strcmp(member->name, name) && atomic_inc_not_zero(&member->kref.refcount))
      return member;
  }
  return nullptr;
}

// /sys/kernel, once the hierarchy is up (only the object: its attribute files come with
// the kernel's own sysfs files).
int ksysfs_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);

bool kobj_ns_current_may_mount(int) { return true; }
const void* kobj_ns_grab_current(int) { return nullptr; }
void kobj_ns_drop(int, const void*) {}

}  // namespace krevo

// Character devices: the registry of reserved number ranges (255 buckets by major modulo
// 255, each sorted by major and first minor, under chrdevs_lock), the records that serve
// numbers through the device-number map, and opening a device inode, which binds the
// inode to its record once and hands the file to the record's operations.
#include <krevo/cdev.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kmod.h>
#include <krevo/kobj_map.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/string.h>

namespace krevo {

namespace {

struct char_device_struct {
  char_device_struct* next;
  unsigned major;
  unsigned baseminor;
  unsigned minorct;
  char name[64];
  ::krevo::cdev* cdev;  // made by __register_chrdev
};

DEFINE_MUTEX(chrdevs_lock);
char_device_struct* chrdevs[CHRDEV_MAJOR_HASH_SIZE];
// Guards every inode's record pointer and the records' inode lists.
DEFINE_SPINLOCK(cdev_lock);
struct kobj_map* cdev_map;

constexpr unsigned major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// Reserves one range within one major (0: the highest free bucket); the record or an
// error pointer.
char_device_struct* __register_chrdev_region(unsigned major, unsigned baseminor, unsigned minorct,
                                             const char* name) {
  auto* cd = static_cast<char_device_struct*>(kzalloc(sizeof(char_device_struct), GFP_KERNEL));
  if (!cd) return ERR_PTR<char_device_struct>(-ENOMEM);
  MutexGuard g(chrdevs_lock);
  if (major == 0) {
    unsigned i = CHRDEV_MAJOR_HASH_SIZE - 1;
    for (; i > 0; --i)
      if (!chrdevs[i]) break;
    if (i < CHRDEV_MAJOR_DYN_END)
      pr_warn("CHRDEV \"%s\" major number %u goes below the dynamic allocation range\n", name, i);
    if (i == 0) {
      kfree(cd);
      return ERR_PTR<char_device_struct>(-EBUSY);
    }
    major = i;
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  strscpy(cd->name, name, sizeof(cd->name));

  char_device_struct** cp = &chrdevs[major_to_index(major)];
  for (; *cp; cp = &(*cp)->next) {
    char_device_struct* c = *cp;
    if (c->major > major ||
        (c->major == major && (c->baseminor >= baseminor || c->baseminor + c->minorct > baseminor)))
      break;
  }
  if (*cp && (*cp)->major == major) {
    char_device_struct* c = *cp;
    unsigned old_min = c->baseminor, old_max = c->baseminor + c->minorct - 1;
    unsigned new_min = baseminor, new_max = baseminor + minorct - 1;
    if ((new_max >= old_min && new_max <= old_max) || (new_min <= old_max && new_min >= old_min)) {
      kfree(cd);
      return ERR_PTR<char_device_struct>(-EBUSY);
    }
  }
  cd->next = *cp;
  *cp = cd;
  return cd;
}

// Unlinks the region of exactly that major and range; null if there is none.
char_device_struct* __unregister_chrdev_region(unsigned major, unsigned baseminor, unsigned minorct) {
  MutexGuard g(chrdevs_lock);
  for (char_device_struct** cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
    char_device_struct* c = *cp;
    if (c->major == major && c->baseminor == baseminor && c->minorct == minorct) {
      *cp = c->next;
      return c;
    }
  }
  return nullptr;
}

// The pieces of [from, from + count): one per major, each up to the next major boundary.
template <class Fn>
void for_each_piece(dev_t from, unsigned count, Fn fn) {
  dev_t to = from + count;
  for (dev_t n = from; n < to;) {
    dev_t next = MKDEV(MAJOR(n) + 1, 0);
    if (next > to || next <= n) next = to;
    if (!fn(n, next - n)) return;
    n = next;
  }
}

// --- The map -------------------------------------------------------------------------

// Numbers nothing serves: ask for a module by major and minor, then by major alone.
void* base_probe(dev_t dev, int*, void*) {
  const int major = static_cast<int>(MAJOR(dev)), minor = static_cast<int>(MINOR(dev));
  if (request_module("char-major-%d-%d", major, minor) > 0) (void)request_module("char-major-%d", major);
  return nullptr;
}

void* exact_match(dev_t, int*, void* data) { return data; }

int exact_lock(dev_t, void* data) {
  auto* c = static_cast<cdev*>(data);
  return atomic_inc_not_zero(&c->kobj.refcount) ? 0 : -1;
}

// The map, made by start-up (or at first use on boards that skip it).
struct kobj_map* the_map() {
  MutexGuard g(chrdevs_lock);
  if (!cdev_map) cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
  return cdev_map;
}

// The last reference: unbind the inodes still bound, and free an allocated record.
void cdev_purge(cdev* c) {
  SpinLockGuard g(cdev_lock);
  while (!list_empty(&c->list)) {
    inode* ino = list_entry(c->list.next, inode, i_devices);
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
  }
}

void cdev_release(kref* k) {
  cdev* c = container_of(k, cdev, kobj);
  cdev_purge(c);
  if (c->allocated) kfree(c);
}

// A reference on the record and its owner module, or null.
cdev* cdev_get(cdev* c) {
  module* owner = c->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  if (!atomic_inc_not_zero(&c->kobj.refcount)) {
    module_put(owner);
    return nullptr;
  }
  return c;
}

int chrdev_open(inode* ino, filp* f) {
  cdev* p;
  spin_lock(&cdev_lock);
  p = ino->i_cdev;
  if (!p) {
    spin_unlock(&cdev_lock);
    struct kobj_map* m = the_map();
    int idx;
    auto* found = m ? static_cast<cdev*>(kobj_lookup(m, ino->i_rdev, &idx)) : nullptr;
    if (!found) return -ENXIO;
    cdev* extra = nullptr;
    spin_lock(&cdev_lock);
    p = ino->i_cdev;
    if (!p) {
      // The lookup's reference becomes this open's.
      ino->i_cdev = p = found;
      list_add(&ino->i_devices, &p->list);
    } else {
      extra = found;
      if (!cdev_get(p)) p = nullptr;
    }
    spin_unlock(&cdev_lock);
    if (extra) kref_put(&extra->kobj, cdev_release);
    if (!p) return -ENXIO;
  } else {
    bool got = cdev_get(p);
    spin_unlock(&cdev_lock);
    if (!got) return -ENXIO;
  }
  const file_operations* fops = p->ops;
  if (!fops || !try_module_get(fops->owner)) {
    cdev_put(p);
    return -ENXIO;
  }
  if (f->fops) module_put(f->fops->owner);
  f->fops = fops;
  if (f->fops->open) {
    int ret = f->fops->open(ino, f);
    if (ret) {
      cdev_put(p);
      return ret;
    }
  }
  return 0;
}

}  // namespace

int register_chrdev_region(dev_t from, unsigned count, const char* name) {
  int err = 0;
  dev_t done = from;
  for_each_piece(from, count, [&](dev_t n, unsigned len) {
    char_device_struct* cd = __register_chrdev_region(MAJOR(n), MINOR(n), len, name);
    if (IS_ERR(cd)) {
      err = static_cast<int>(PTR_ERR(cd));
      return false;
    }
    done = n + len;
    return true;
  });
  if (err && done != from) unregister_chrdev_region(from, done - from);
  return err;
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name) {
  char_device_struct* cd = __register_chrdev_region(0, baseminor, count, name);
  if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
  for_each_piece(from, count, [](dev_t n, unsigned len) {
    kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), len));
    return true;
  });
}

int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name,
                      const file_operations* fops) {
  char_device_struct* cd = __register_chrdev_region(major, baseminor, count, name);
  if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
  cdev* c = cdev_alloc();
  int err = -ENOMEM;
  if (c) {
    c->owner = fops->owner;
    c->ops = fops;
    err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    if (!err) {
      cd->cdev = c;
      return major ? 0 : static_cast<int>(cd->major);
    }
    kref_put(&c->kobj, cdev_release);
  }
  kfree(__unregister_chrdev_region(cd->major, baseminor, count));
  return err;
}

void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char*) {
  char_device_struct* cd = __unregister_chrdev_region(major, baseminor, count);
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
}

cdev* cdev_alloc() {
  auto* c = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (!c) return nullptr;
  INIT_LIST_HEAD(&c->list);
  kref_init(&c->kobj);
  c->allocated = true;
  return c;
}

void cdev_init(cdev* c, const file_operations* fops) {
  memset(c, 0, sizeof(*c));
  INIT_LIST_HEAD(&c->list);
  kref_init(&c->kobj);
  c->ops = fops;
}

int cdev_add(cdev* c, dev_t dev, unsigned count) {
  c->dev = dev;
  c->count = count;
  struct kobj_map* m = the_map();
  if (!m) return -ENOMEM;
  return kobj_map(m, dev, count, nullptr, exact_match, exact_lock, c);
}

void cdev_del(cdev* c) {
  if (!c) return;
  if (cdev_map) kobj_unmap(cdev_map, c->dev, c->count);
  kref_put(&c->kobj, cdev_release);
}

void cdev_put(cdev* c) {
  if (!c) return;
  module* owner = c->owner;
  kref_put(&c->kobj, cdev_release);
  module_put(owner);
}

cdev* cdev_lookup(dev_t dev) {
  struct kobj_map* m = the_map();
  int idx;
  auto* c = m ? static_cast<cdev*>(kobj_lookup(m, dev, &idx)) : nullptr;
  if (c) kref_put(&c->kobj, cdev_release);
  return c;
}

void cd_forget(inode* ino) {
  SpinLockGuard g(cdev_lock);
  list_del_init(&ino->i_devices);
  ino->i_cdev = nullptr;
  ino->i_mapping = &ino->i_data;
}

void chrdev_show(seq_file* f, loff_t offset) {
  if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE) return;
  MutexGuard g(chrdevs_lock);
  for (char_device_struct* cd = chrdevs[offset]; cd; cd = cd->next)
    seq_printf(f, "%3d %s\n", static_cast<int>(cd->major), cd->name);
}

void chrdev_init() { (void)the_map(); }

const file_operations def_chr_fops = {.llseek = noop_llseek, .open = chrdev_open};

}  // namespace krevo

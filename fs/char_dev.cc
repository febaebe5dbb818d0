// Character devices: reserved number ranges and the records that serve them, kept in two
// small tables under one mutex; opening a device inode finds its record and hands the
// file to the record's operations.
#include <krevo/cdev.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/mutex.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr unsigned MAX_REGIONS = 64, MAX_CDEVS = 128;
constexpr unsigned DYNAMIC_MAJOR_HIGH = 254, DYNAMIC_MAJOR_LOW = 234;

struct region {
  const char* name;
  dev_t first;
  unsigned count;
};

DEFINE_MUTEX(chrdevs_lock);
region regions[MAX_REGIONS];
cdev* cdev_map[MAX_CDEVS];

bool overlaps(dev_t a, unsigned na, dev_t b, unsigned nb) { return a < b + nb && b < a + na; }

int reserve_locked(dev_t from, unsigned count, const char* name) {
  region* slot = nullptr;
  for (region& r : regions) {
    if (!r.count) {
      if (!slot) slot = &r;
    } else if (overlaps(from, count, r.first, r.count)) {
      return -EBUSY;
    }
  }
  if (!slot) return -ENOMEM;
  *slot = {name, from, count};
  return 0;
}

bool major_free_locked(unsigned major) {
  for (const region& r : regions)
    if (r.count && MAJOR(r.first) == major) return false;
  return true;
}

int chrdev_open(inode* ino, filp* f) {
  cdev* c = cdev_lookup(ino->i_rdev);
  if (!c) return -ENXIO;
  ino->i_cdev = c;
  f->fops = c->ops;
  if (!f->fops || !f->fops->open) return 0;
  return f->fops->open(ino, f);
}

}  // namespace

int register_chrdev_region(dev_t from, unsigned count, const char* name) {
  if (!count || MINOR(from) + static_cast<u64>(count) > (1u << MINORBITS)) return -EINVAL;
  MutexGuard g(chrdevs_lock);
  return reserve_locked(from, count, name);
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name) {
  if (!count) return -EINVAL;
  MutexGuard g(chrdevs_lock);
  for (unsigned major = DYNAMIC_MAJOR_HIGH; major >= DYNAMIC_MAJOR_LOW; --major) {
    if (!major_free_locked(major)) continue;
    int err = reserve_locked(MKDEV(major, baseminor), count, name);
    if (!err) *dev = MKDEV(major, baseminor);
    return err;
  }
  return -EBUSY;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
  MutexGuard g(chrdevs_lock);
  for (region& r : regions)
    if (r.count && r.first == from && r.count == count) r = {};
}

cdev* cdev_alloc() {
  auto* c = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (c) c->allocated = true;
  return c;
}

void cdev_init(cdev* c, const file_operations* fops) {
  *c = {};
  c->ops = fops;
}

int cdev_add(cdev* c, dev_t dev, unsigned count) {
  if (!count) return -EINVAL;
  MutexGuard g(chrdevs_lock);
  cdev** slot = nullptr;
  for (cdev*& e : cdev_map) {
    if (!e) {
      if (!slot) slot = &e;
    } else if (overlaps(dev, count, e->dev, e->count)) {
      return -EBUSY;
    }
  }
  if (!slot) return -ENOMEM;
  c->dev = dev;
  c->count = count;
  c->added = true;
  *slot = c;
  return 0;
}

void cdev_del(cdev* c) {
  if (!c) return;
  {
    MutexGuard g(chrdevs_lock);
    for (cdev*& e : cdev_map)
      if (e == c) e = nullptr;
    c->added = false;
  }
  if (c->allocated) kfree(c);
}

cdev* cdev_lookup(dev_t dev) {
  MutexGuard g(chrdevs_lock);
  for (cdev* e : cdev_map)
    if (e && dev >= e->dev && dev < e->dev + e->count) return e;
  return nullptr;
}

const file_operations def_chr_fops = {.llseek = noop_llseek, .open = chrdev_open};

void cd_forget(inode* ino) { ino->i_cdev = nullptr; }

void cdev_put(cdev*) {}

}  // namespace krevo

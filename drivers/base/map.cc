// The device-number map (interim: objects are untyped, and the map is all there is of the
// driver model's number lookup). Each of 255 buckets, by major modulo 255, lists the
// ranges touching that major, narrowest first; one catch-all entry ends every bucket.
#include <krevo/errno.h>
#include <krevo/stat.h>
#include <krevo/kernel.h>
#include <krevo/kobj_map.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/mutex.h>
#include <krevo/slab.h>

namespace krevo {

namespace {

constexpr unsigned kBuckets = 255;

struct probe {
  probe* next;
  dev_t dev;
  unsigned long range;
  module* owner;
  kobj_probe_t* get;
  int (*lock)(dev_t dev, void* data);
  void* data;
};

// The buckets a range is entered in: one per major it touches, at most all of them.
unsigned buckets_of(dev_t dev, unsigned long range) {
  unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > kBuckets ? kBuckets : n;
}

}  // namespace

struct kobj_map {
  probe* probes[kBuckets];
  mutex* lock;
};

struct kobj_map* kobj_map_init(kobj_probe_t* base_probe, mutex* lock) {
  auto* p = static_cast<struct kobj_map*>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto* base = static_cast<probe*>(kzalloc(sizeof(probe), GFP_KERNEL));
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  for (probe*& head : p->probes) head = base;
  p->lock = lock;
  return p;
}

int kobj_map(struct kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t* get,
             int (*lock)(dev_t, void*), void* data) {
  unsigned n = buckets_of(dev, range);
  unsigned index = MAJOR(dev);
  auto* p = static_cast<probe*>(kmalloc_array(n, sizeof(probe), GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (unsigned i = 0; i < n; ++i) p[i] = {nullptr, dev, range, owner, get, lock, data};
  MutexGuard g(*domain->lock);
  for (unsigned i = 0; i < n; ++i) {
    probe** s = &domain->probes[(index + i) % kBuckets];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p[i].next = *s;
    *s = &p[i];
  }
  return 0;
}

void kobj_unmap(struct kobj_map* domain, dev_t dev, unsigned long range) {
  unsigned n = buckets_of(dev, range);
  unsigned index = MAJOR(dev);
  probe* found = nullptr;
  {
    MutexGuard g(*domain->lock);
    for (unsigned i = 0; i < n; ++i) {
      for (probe** s = &domain->probes[(index + i) % kBuckets]; *s; s = &(*s)->next) {
        probe* p = *s;
        if (p->dev == dev && p->range == range) {
          *s = p->next;
          if (!found) found = p;
          break;
        }
      }
    }
  }
  kfree(found);  // the first removed is the first of the block
}

void* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index) {
  unsigned long best = ~0ul;
  for (;;) {
    module* owner;
    kobj_probe_t* get;
    void* data;
    {
      MutexGuard g(*domain->lock);
      probe* p = domain->probes[MAJOR(dev) % kBuckets];
      for (; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
        if (p->range - 1 >= best) return nullptr;  // nothing narrower follows
        if (!try_module_get(p->owner)) continue;
        owner = p->owner;
        get = p->get;
        data = p->data;
        best = p->range - 1;
        *index = static_cast<int>(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
          module_put(owner);
          continue;
        }
        break;
      }
      if (!p) return nullptr;
    }
    void* obj = get(dev, index, data);
    module_put(owner);
    if (obj) return obj;
    // The probe may have added a narrower range (a module it loaded): look again.
  }
}

}  // namespace krevo

// The device-number map: ranges of device numbers and the probes that find the object
// serving a number (interim: objects are untyped until kernel objects exist).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct kobj_map;
struct module;
struct mutex;

// Finds the object for the number (index: its offset into the range, may be changed);
// null for none.
using kobj_probe_t = void*(dev_t dev, int* index, void* data);

// A map whose numbers no range covers go to base_probe; null without memory.
struct kobj_map* kobj_map_init(kobj_probe_t* base_probe, mutex* lock);
// Adds [dev, dev + range) served by probe (after lock, when given, accepted it):
// 0 or -ENOMEM.
[[nodiscard]] int kobj_map(struct kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t* probe,
                           int (*lock)(dev_t dev, void* data), void* data);
// Removes the range added with exactly that first number and size.
void kobj_unmap(struct kobj_map* domain, dev_t dev, unsigned long range);
// The object serving the number, the narrowest range first; null for none.
void* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index);

}  // namespace krevo

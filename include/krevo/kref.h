// Reference counts with a release function called when the last reference goes.
#pragma once
#include <krevo/atomic.h>

namespace krevo {

struct kref {
  atomic_t refcount;
};

inline void kref_init(kref* k) { atomic_set(&k->refcount, 1); }
inline unsigned kref_read(const kref* k) { return static_cast<unsigned>(atomic_read(&k->refcount)); }
inline void kref_get(kref* k) { atomic_inc(&k->refcount); }
// Drops a reference; calls release and returns 1 when it was the last one.
inline int kref_put(kref* k, void (*release)(kref* k)) {
  if (atomic_dec_and_test(&k->refcount)) {
    release(k);
    return 1;
  }
  return 0;
}

}  // namespace krevo

// General-purpose kernel allocation.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

void* __kmalloc(size_t size, gfp_t flags);
void kfree(const void* p);
size_t ksize(const void* p);

inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void* kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > static_cast<size_t>(-1) / size) return nullptr;
  return kzalloc(n * size, flags);
}
void* krealloc(const void* p, size_t new_size, gfp_t flags);

}  // namespace krevo

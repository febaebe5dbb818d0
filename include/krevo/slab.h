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

namespace krevo {

// Object caches (interim: each object is a general allocation, aligned as asked).
struct kmem_cache;
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x00002000ul;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x00020000ul;
constexpr unsigned long SLAB_PANIC = 0x00040000ul;
constexpr size_t L1_CACHE_BYTES = 64;
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* s);
void* kmem_cache_alloc(kmem_cache* s, gfp_t flags);
void kmem_cache_free(kmem_cache* s, void* obj);

}  // namespace krevo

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

// The slab allocator counts as running once start-up's memory set-up has brought it up
// (`kmem_cache_init`); before that, start-up allocates from the boot allocators.
bool slab_is_available();
void kmem_cache_init();

// Object caches: objects of one size, with an optional constructor that puts a fresh
// object into the state the cache's users hand objects back in.
struct kmem_cache;

constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000ul;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000ul;  // pages count as reclaimable
constexpr unsigned long SLAB_PANIC = 0x40000ul;            // failure to create stops the system

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void* obj));
void kmem_cache_destroy(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
inline void* kmem_cache_zalloc(kmem_cache* cache, gfp_t flags) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}

}  // namespace krevo

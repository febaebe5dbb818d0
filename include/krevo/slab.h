// General-purpose kernel allocation and object caches.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

// The zero-size marker: what a request of 0 bytes gets; freeing and sizing accept it.
#define ZERO_SIZE_PTR (reinterpret_cast<void*>(16))
inline bool ZERO_OR_NULL_PTR(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

struct kmem_cache;

void* __kmalloc(size_t size, gfp_t flags);
void* __kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void* p);
void kzfree(const void* p);
size_t ksize(const void* p);
void* krealloc(const void* p, size_t new_size, gfp_t flags);
void* __krealloc(const void* p, size_t new_size, gfp_t flags);
void* kmalloc_order(size_t size, gfp_t flags, unsigned order);
kmem_cache* kmalloc_slab(size_t size, gfp_t flags);

inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void* kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > static_cast<size_t>(-1) / size) return nullptr;
  return kzalloc(n * size, flags);
}
inline void* kmalloc_array(size_t n, size_t size, gfp_t flags) {
  if (size && n > static_cast<size_t>(-1) / size) return nullptr;
  return __kmalloc(n * size, flags);
}

// Start-up: `kmem_cache_init` before any other allocation, `kmem_cache_init_late` once
// timekeeping runs. General allocation works (`slab_is_available`) after the first.
bool slab_is_available();
void kmem_cache_init();
void kmem_cache_init_late();
int slab_max_order_setup(char* str);
int noaliencache_setup(char* str);
int slab_nomerge_setup(char* str);

// Cache flags.
constexpr unsigned long SLAB_CONSISTENCY_CHECKS = 0x100ul;
constexpr unsigned long SLAB_RED_ZONE = 0x400ul;
constexpr unsigned long SLAB_POISON = 0x800ul;
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000ul;
constexpr unsigned long SLAB_CACHE_DMA = 0x4000ul;
constexpr unsigned long SLAB_STORE_USER = 0x10000ul;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000ul;  // pages count as reclaimable
constexpr unsigned long SLAB_PANIC = 0x40000ul;            // failure to create stops the system
constexpr unsigned long SLAB_DESTROY_BY_RCU = 0x80000ul;   // slab pages freed after a grace period
constexpr unsigned long SLAB_MEM_SPREAD = 0x100000ul;
constexpr unsigned long SLAB_TRACE = 0x200000ul;
constexpr unsigned long SLAB_NOLEAKTRACE = 0x800000ul;
constexpr unsigned long SLAB_ACCOUNT = 0x4000000ul;

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void* obj));
void kmem_cache_destroy(kmem_cache* cache);
[[nodiscard]] int kmem_cache_shrink(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
size_t kmem_cache_size(kmem_cache* cache);
[[nodiscard]] int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** p);
void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** p);
inline void* kmem_cache_zalloc(kmem_cache* cache, gfp_t flags) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}

}  // namespace krevo

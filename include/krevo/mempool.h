// Memory pools: an allocator with a reserve of preallocated elements for allocations
// that must make progress when memory is short.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

struct kmem_cache;
using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool_t;

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data);
void mempool_destroy(mempool_t* pool);
void* mempool_alloc(mempool_t* pool, gfp_t gfp);
void mempool_free(void* element, mempool_t* pool);

void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
inline mempool_t* mempool_create_slab_pool(int min_nr, kmem_cache* cache) {
  return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}

}  // namespace krevo

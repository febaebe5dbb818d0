// Memory pools (interim): the reserve is an array of preallocated elements; an
// allocation tries the allocator first and falls back on the reserve; a free refills
// the reserve first. Nothing waits for a freed element yet: an empty reserve gives null.
#include <krevo/kernel.h>
#include <krevo/mempool.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>

namespace krevo {

struct mempool_t {
  spinlock_t lock;
  int min_nr;
  int curr_nr;
  void** elements;
  void* pool_data;
  mempool_alloc_t alloc;
  mempool_free_t free;
};

void mempool_destroy(mempool_t* pool) {
  if (!pool) return;
  while (pool->curr_nr) pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data) {
  if (min_nr < 1) return nullptr;
  auto* pool = static_cast<mempool_t*>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
  if (!pool) return nullptr;
  pool->elements = static_cast<void**>(kcalloc(min_nr, sizeof(void*), GFP_KERNEL));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  while (pool->curr_nr < min_nr) {
    void* e = alloc_fn(GFP_KERNEL, pool_data);
    if (!e) {
      mempool_destroy(pool);
      return nullptr;
    }
    pool->elements[pool->curr_nr++] = e;
  }
  return pool;
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp) {
  void* e = pool->alloc(gfp | __GFP_NOWARN, pool->pool_data);
  if (e) return e;
  SpinLockIrqSave g(pool->lock);
  return pool->curr_nr ? pool->elements[--pool->curr_nr] : nullptr;
}

void mempool_free(void* element, mempool_t* pool) {
  if (!element) return;
  {
    SpinLockIrqSave g(pool->lock);
    if (pool->curr_nr < pool->min_nr) {
      pool->elements[pool->curr_nr++] = element;
      return;
    }
  }
  pool->free(element, pool->pool_data);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp);
}
void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<kmem_cache*>(pool_data), element);
}

}  // namespace krevo

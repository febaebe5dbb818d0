// Memory pools: an allocator with a reserve of preallocated elements, so that
// allocations on the write-out path make progress when memory is short.
#pragma once
#include <krevo/gfp.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct kmem_cache;
using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool_t {
  spinlock_t lock;
  int min_nr;             // elements kept in reserve
  int curr_nr;            // reserved elements now held
  void** elements;        // the reserve, a stack of min_nr slots
  void* pool_data;        // handed to both callbacks
  mempool_alloc_t alloc;
  mempool_free_t free;
  wait_queue_head wait;   // tasks waiting for a returned element
};

// A sleeping allocation waits at most this long for a returned element before it tries
// the allocator again.
constexpr long MEMPOOL_WAIT_JIFFIES = 5000;

[[nodiscard]] mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                        void* pool_data);
[[nodiscard]] mempool_t* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                             void* pool_data, gfp_t gfp, int node_id);
[[nodiscard]] int mempool_resize(mempool_t* pool, int new_min_nr);
void mempool_destroy(mempool_t* pool);
[[nodiscard]] void* mempool_alloc(mempool_t* pool, gfp_t gfp);
void mempool_free(void* element, mempool_t* pool);

// Ready-made element sources: a slab cache, kmalloc blocks of one size (the size in
// pool_data), and page blocks of one order (the order in pool_data).
void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
void* mempool_alloc_pages(gfp_t gfp, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);

inline mempool_t* mempool_create_slab_pool(int min_nr, kmem_cache* cache) {
  return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
inline mempool_t* mempool_create_kmalloc_pool(int min_nr, size_t size) {
  return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, reinterpret_cast<void*>(size));
}
inline mempool_t* mempool_create_page_pool(int min_nr, int order) {
  return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(order)));
}

}  // namespace krevo

// Memory pools. A pool keeps a reserve of preallocated elements: an allocation tries the
// pool's allocator first and falls back on the reserve; a free refills the reserve
// first. A caller that may sleep and finds both empty waits for a returned element, a
// bounded time per round, and tries again: it never gets null.
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mempool.h>
#include <krevo/mm.h>
#include <krevo/nodemask.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

namespace {

lock_class_key mempool_wait_key;

void add_element(mempool_t* pool, void* element) {
  BUG_ON(pool->curr_nr >= pool->min_nr);
  pool->elements[pool->curr_nr++] = element;
}

void* remove_element(mempool_t* pool) {
  BUG_ON(pool->curr_nr <= 0);
  return pool->elements[--pool->curr_nr];
}

}  // namespace

void mempool_destroy(mempool_t* pool) {
  if (!pool) return;
  while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data) {
  return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data,
                               gfp_t gfp, int) {
  if (min_nr < 0) return nullptr;
  auto* pool = static_cast<mempool_t*>(__kmalloc(sizeof(mempool_t), gfp | __GFP_ZERO));
  if (!pool) return nullptr;
  pool->elements = static_cast<void**>(kcalloc(static_cast<size_t>(min_nr), sizeof(void*), gfp));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  __init_waitqueue_head(&pool->wait, "&pool->wait", &mempool_wait_key);
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  while (pool->curr_nr < pool->min_nr) {
    void* element = pool->alloc(gfp, pool->pool_data);
    if (!element) {
      mempool_destroy(pool);
      return nullptr;
    }
    add_element(pool, element);
  }
  return pool;
}

int mempool_resize(mempool_t* pool, int new_min_nr) {
  BUG_ON(new_min_nr <= 0);
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  if (new_min_nr <= pool->min_nr) {
    while (new_min_nr < pool->curr_nr) {
      void* element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      spin_lock_irqsave(&pool->lock, flags);
    }
    pool->min_nr = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&pool->lock, flags);

  if (static_cast<unsigned>(new_min_nr) > 0x3FFFFFFFu) return -ENOMEM;
  auto* new_elements = static_cast<void**>(kmalloc(static_cast<size_t>(new_min_nr) * sizeof(void*), GFP_KERNEL));
  if (!new_elements) return -ENOMEM;

  spin_lock_irqsave(&pool->lock, flags);
  if (unlikely(new_min_nr <= pool->min_nr)) {
    // Another resize made the reserve at least this large meanwhile.
    spin_unlock_irqrestore(&pool->lock, flags);
    kfree(new_elements);
    return 0;
  }
  memcpy(new_elements, pool->elements, static_cast<size_t>(pool->curr_nr) * sizeof(void*));
  kfree(pool->elements);
  pool->elements = new_elements;
  pool->min_nr = new_min_nr;

  while (pool->curr_nr < pool->min_nr) {
    spin_unlock_irqrestore(&pool->lock, flags);
    void* element = pool->alloc(GFP_KERNEL, pool->pool_data);
    if (!element) return 0;  // the reserve stays short
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
    } else {
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);  // raced with mempool_free
      return 0;
    }
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp) {
  gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  gfp_t gfp_temp = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
  for (;;) {
    void* element = pool->alloc(gfp_temp, pool->pool_data);
    if (likely(element)) return element;

    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (likely(pool->curr_nr)) {
      element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      // Pairs with the read barrier of mempool_free.
      smp_wmb();
      return element;
    }
    // The first round asked the allocator without reclaim: ask again with it.
    if (gfp_temp != gfp) {
      spin_unlock_irqrestore(&pool->lock, flags);
      gfp_temp = gfp;
      continue;
    }
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
      spin_unlock_irqrestore(&pool->lock, flags);
      return nullptr;
    }
    // Wait for an element to come back, at most one round's time, then try again.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait_exclusive(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(MEMPOOL_WAIT_JIFFIES);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void* element, mempool_t* pool) {
  if (unlikely(!element)) return;
  // Pairs with the write barrier of mempool_alloc: an element taken from the reserve on
  // another processor is seen as taken before the count is read here.
  smp_rmb();
  if (unlikely(pool->curr_nr < pool->min_nr)) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (likely(pool->curr_nr < pool->min_nr)) {
      add_element(pool, element);
      spin_unlock_irqrestore(&pool->lock, flags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
  }
  pool->free(element, pool->pool_data);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp);
}
void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<kmem_cache*>(pool_data), element);
}

void* mempool_kmalloc(gfp_t gfp, void* pool_data) {
  return __kmalloc(reinterpret_cast<size_t>(pool_data), gfp);
}
void mempool_kfree(void* element, void*) { kfree(element); }

void* mempool_alloc_pages(gfp_t gfp, void* pool_data) {
  return alloc_pages(gfp, static_cast<unsigned>(reinterpret_cast<uintptr_t>(pool_data)));
}
void mempool_free_pages(void* element, void* pool_data) {
  __free_pages(static_cast<page*>(element), static_cast<unsigned>(reinterpret_cast<uintptr_t>(pool_data)));
}

}  // namespace krevo

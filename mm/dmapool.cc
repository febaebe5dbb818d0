// DMA pools. A pool carves pages of coherent memory (at least 4096 bytes each) into
// blocks of one size; a free block holds the offset of the next free one in its first
// word, and no block runs across a multiple of the pool's boundary. Each device with
// pools shows them in its file "pools".
#include <krevo/device.h>
#include <krevo/dma-mapping.h>
#include <krevo/dmapool.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/irqflags.h"
#include "asm/page.h"

namespace krevo {

namespace {

struct dma_page {
  list_head page_list;  // in the pool's list
  void* vaddr;
  dma_addr_t dma;
  u32 in_use;
  u32 offset;  // of the first free block; at or past the page's end: none
};

DEFINE_MUTEX(pools_lock);      // every device's list of pools
DEFINE_MUTEX(pools_reg_lock);  // the "pools" file with the list changes; taken first

ssize_t show_pools(device* dev, device_attribute*, char* buf) {
  size_t size = PAGE_SIZE;
  char* next = buf;
  int n = scnprintf(next, size, "poolinfo - 0.1\n");
  size -= n;
  next += n;
  MutexGuard g(pools_lock);
  dma_pool* pool;
  list_for_each_entry(pool, &dev->dma_pools, pools) {
    unsigned pages = 0, blocks = 0;
    {
      SpinLockIrq pg(pool->lock);
      dma_page* page;
      list_for_each_entry(page, &pool->page_list, page_list) {
        pages++;
        blocks += page->in_use;
      }
    }
    n = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                  static_cast<size_t>(pages) * (pool->allocation / pool->size),
                  static_cast<size_t>(pool->size), pages);
    size -= n;
    next += n;
  }
  return static_cast<ssize_t>(PAGE_SIZE - size);
}

const device_attribute dev_attr_pools = {"pools", 0444, show_pools};

// The free chain of a new page: each block names the next, jumping to the next boundary
// where a block would reach it.
void pool_initialise_page(dma_pool* pool, dma_page* page) {
  u32 offset = 0, next_boundary = pool->boundary;
  do {
    u32 next = offset + pool->size;
    if (unlikely(next + pool->size >= next_boundary)) {
      next = next_boundary;
      next_boundary += pool->boundary;
    }
    *reinterpret_cast<u32*>(static_cast<char*>(page->vaddr) + offset) = next;
    offset = next;
  } while (offset < pool->allocation);
}

dma_page* pool_alloc_page(dma_pool* pool, gfp_t mem_flags) {
  auto* page = static_cast<dma_page*>(kmalloc(sizeof(dma_page), mem_flags));
  if (!page) return nullptr;
  page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
  if (!page->vaddr) {
    kfree(page);
    return nullptr;
  }
  pool_initialise_page(pool, page);
  page->in_use = 0;
  page->offset = 0;
  return page;
}

void pool_free_page(dma_pool* pool, dma_page* page) {
  WARN_ON(arch_irqs_disabled());  // coherent memory is released with interrupts on
  dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
  list_del(&page->page_list);
  kfree(page);
}

bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

}  // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary) {
  if (!dev) return nullptr;
  if (align == 0) align = 1;
  else if (!is_power_of_2(align)) return nullptr;
  if (size == 0) return nullptr;
  if (size < 4) size = 4;
  if (size % align) size = (size + align - 1) & ~(align - 1);
  size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
  if (!boundary) boundary = allocation;
  else if (boundary < size || !is_power_of_2(boundary)) return nullptr;

  auto* pool = static_cast<dma_pool*>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
  if (!pool) return nullptr;
  strlcpy(pool->name, name, sizeof pool->name);
  INIT_LIST_HEAD(&pool->page_list);
  spin_lock_init(&pool->lock);
  pool->dev = dev;
  pool->size = static_cast<u32>(size);
  pool->allocation = static_cast<u32>(allocation);
  pool->boundary = static_cast<u32>(boundary);
  INIT_LIST_HEAD(&pool->pools);

  MutexGuard reg(pools_reg_lock);
  bool empty;
  {
    MutexGuard g(pools_lock);
    empty = list_empty(&dev->dma_pools);
    list_add(&pool->pools, &dev->dma_pools);
  }
  if (empty && device_create_file(dev, &dev_attr_pools) != 0) {
    {
      MutexGuard g(pools_lock);
      list_del(&pool->pools);
    }
    kfree(pool);
    return nullptr;
  }
  return pool;
}

void dma_pool_destroy(dma_pool* pool) {
  if (unlikely(!pool)) return;
  {
    MutexGuard reg(pools_reg_lock);
    bool empty;
    {
      MutexGuard g(pools_lock);
      list_del(&pool->pools);
      empty = pool->dev && list_empty(&pool->dev->dma_pools);
    }
    if (empty) device_remove_file(pool->dev, &dev_attr_pools);
  }
  while (!list_empty(&pool->page_list)) {
    dma_page* page = list_entry(pool->page_list.next, dma_page, page_list);
    if (page->in_use) {
      if (pool->dev)
        dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
      else
        pr_err("dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
      // Its blocks are still in use: the coherent memory stays, only the record goes.
      list_del(&page->page_list);
      kfree(page);
    } else {
      pool_free_page(pool, page);
    }
  }
  kfree(pool);
}

void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle) {
  dma_page* page = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  dma_page* p;
  list_for_each_entry(p, &pool->page_list, page_list) {
    if (p->offset < pool->allocation) {
      page = p;
      break;
    }
  }
  if (!page) {
    // The coherent allocator may sleep: the lock is dropped meanwhile.
    spin_unlock_irqrestore(&pool->lock, flags);
    page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
    if (!page) return nullptr;
    spin_lock_irqsave(&pool->lock, flags);
    list_add(&page->page_list, &pool->page_list);
  }
  page->in_use++;
  u32 offset = page->offset;
  page->offset = *reinterpret_cast<u32*>(static_cast<char*>(page->vaddr) + offset);
  void* retval = static_cast<char*>(page->vaddr) + offset;
  *handle = page->dma + offset;
  spin_unlock_irqrestore(&pool->lock, flags);
  if (mem_flags & __GFP_ZERO) memset(retval, 0, pool->size);
  return retval;
}

void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma) {
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  dma_page* page = nullptr;
  dma_page* p;
  list_for_each_entry(p, &pool->page_list, page_list) {
    if (dma >= p->dma && dma < p->dma + pool->allocation) {
      page = p;
      break;
    }
  }
  if (!page) {
    spin_unlock_irqrestore(&pool->lock, flags);
    if (pool->dev)
      dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
    else
      pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
    return;
  }
  u32 offset = static_cast<u32>(static_cast<char*>(vaddr) - static_cast<char*>(page->vaddr));
  page->in_use--;
  *static_cast<u32*>(vaddr) = page->offset;
  page->offset = offset;
  spin_unlock_irqrestore(&pool->lock, flags);
}

// --- device-managed pools -------------------------------------------------------------------

namespace {

void dmam_pool_release(device*, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }
int dmam_pool_match(device*, void* res, void* match_data) { return *static_cast<dma_pool**>(res) == match_data; }

}  // namespace

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation) {
  auto* ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
  if (!ptr) return nullptr;
  dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool)
    devres_add(dev, ptr);
  else
    devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(dma_pool* pool) {
  device* dev = pool->dev;
  WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

}  // namespace krevo

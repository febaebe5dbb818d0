// DMA pools: small blocks of one size from a device's coherent memory, each with its
// processor address and its DMA address, none crossing the creator's boundary.
#pragma once
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct device;

struct dma_pool {
  list_head page_list;  // its pool pages
  spinlock_t lock;      // the page list and the pages' free chains
  u32 size;             // of a block
  device* dev;
  u32 allocation;       // bytes of each pool page
  u32 boundary;
  char name[32];
  list_head pools;      // in the device's list of pools
};

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool* pool);
void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
inline void* dma_pool_zalloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle) {
  return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);

// The same pool, destroyed when the device's resources are released.
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool* pool);

}  // namespace krevo

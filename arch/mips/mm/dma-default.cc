// DMA mapping operations of the processor: pages, kernel buffers and scatter lists become
// physical DMA addresses, the data cache is written back or discarded around each
// transfer by direction, coherent buffers are reached through uncached views in the
// platform's coherent window, and the read-ahead cache is invalidated whenever the
// processor takes back a buffer the device may have written.
#include <krevo/device.h>
#include <krevo/dma-mapping.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/scatterlist.h>
#include <krevo/string.h>
#include "asm/brcmstb_memory.h"
#include "asm/cacheflush.h"
#include "asm/dma-mapping.h"
#include "asm/page.h"

namespace krevo {

namespace {

// The linear kernel address of a DMA address (the cached unmapped view of RAM).
unsigned long dma_addr_to_virt(dma_addr_t dma_addr) {
  return reinterpret_cast<unsigned long>(__va(dma_addr));
}
unsigned long page_virt(page* pg, unsigned long offset) {
  return reinterpret_cast<unsigned long>(page_address(pg)) + offset;
}

// The cache work before the device may touch [addr, addr + size).
void sync_for_device(unsigned long addr, size_t size, dma_data_direction dir) {
  switch (dir) {
    case DMA_TO_DEVICE: _dma_cache_wback(addr, size); break;
    case DMA_FROM_DEVICE: _dma_cache_inv(addr, size); break;
    case DMA_BIDIRECTIONAL: _dma_cache_wback_inv(addr, size); break;
    default: BUG();
  }
}

void* mips_dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                              unsigned long attrs) {
  gfp = (gfp & ~static_cast<gfp_t>(0x7)) | __GFP_NORETRY;
  unsigned order = get_order(size);
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    unsigned long ret = __get_free_pages(gfp, order);
    if (!ret) return nullptr;
    memset(reinterpret_cast<void*>(ret), 0, size);
    *dma_handle = __pa(reinterpret_cast<void*>(ret));
    return reinterpret_cast<void*>(ret);
  }
  page* pg = __alloc_pages_nodemask(gfp, order, node_zonelist(0, gfp), nullptr);
  if (!pg) return nullptr;
  void* linear = page_address(pg);
  memset(linear, 0, size);
  *dma_handle = page_to_phys(pg);
  _dma_cache_wback_inv(reinterpret_cast<unsigned long>(linear), size);
  void* uncached = nullptr;
  if (brcm_map_coherent(dev, *dma_handle, PAGE_ALIGN(size), &uncached, gfp) == 0) return uncached;
  __free_pages(pg, order);
  return nullptr;
}

void mips_dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle,
                            unsigned long attrs) {
  unsigned order = get_order(size);
  plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    free_pages(reinterpret_cast<unsigned long>(vaddr), order);
    return;
  }
  // An address the coherent window does not hold frees nothing.
  phys_addr_t phys = brcm_unmap_coherent(vaddr);
  page* pg = phys ? pfn_to_page(phys >> PAGE_SHIFT) : nullptr;
  if (WARN_ON(!pg)) return;
  __free_pages(pg, order);
}

dma_addr_t mips_dma_map_page(device*, page* pg, unsigned long offset, size_t size,
                             dma_data_direction dir, unsigned long attrs) {
  if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC)) sync_for_device(page_virt(pg, offset), size, dir);
  return page_to_phys(pg) + static_cast<dma_addr_t>(offset);
}

void mips_dma_unmap_page(device* dev, dma_addr_t dma_addr, size_t size, dma_data_direction dir,
                         unsigned long) {
  plat_unmap_dma_mem(dev, dma_addr, size, dir);
}

int mips_dma_map_sg(device*, scatterlist* sglist, int nents, dma_data_direction dir,
                    unsigned long attrs) {
  scatterlist* sg;
  int i;
  for_each_sg(sglist, sg, nents, i) {
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC)) sync_for_device(page_virt(sg_page(sg), sg->offset), sg->length, dir);
    sg_dma_address(sg) = page_to_phys(sg_page(sg)) + sg->offset;
  }
  return nents;
}

void mips_dma_unmap_sg(device* dev, scatterlist* sglist, int nents, dma_data_direction dir,
                       unsigned long attrs) {
  scatterlist* sg;
  int i;
  for_each_sg(sglist, sg, nents, i) {
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC) && dir != DMA_TO_DEVICE)
      sync_for_device(page_virt(sg_page(sg), sg->offset), sg->length, dir);
    plat_unmap_dma_mem(dev, sg_dma_address(sg), sg->length, dir);
  }
}

void mips_dma_sync_single_for_cpu(device*, dma_addr_t, size_t, dma_data_direction) {}

void mips_dma_sync_single_for_device(device*, dma_addr_t dma_handle, size_t size, dma_data_direction dir) {
  sync_for_device(dma_addr_to_virt(dma_handle), size, dir);
}

void mips_dma_sync_sg_for_cpu(device*, scatterlist*, int, dma_data_direction) {}

void mips_dma_sync_sg_for_device(device*, scatterlist* sglist, int nents, dma_data_direction dir) {
  scatterlist* sg;
  int i;
  for_each_sg(sglist, sg, nents, i) sync_for_device(page_virt(sg_page(sg), sg->offset), sg->length, dir);
}

void brcm_dma_sync_single_for_cpu(device*, dma_addr_t dma_handle, size_t size, dma_data_direction dir) {
  if (dir != DMA_TO_DEVICE) brcm_inv_prefetch(dma_addr_to_virt(dma_handle), size);
}

void brcm_dma_sync_sg_for_cpu(device*, scatterlist* sglist, int nents, dma_data_direction dir) {
  if (dir == DMA_TO_DEVICE) return;
  scatterlist* sg;
  int i;
  for_each_sg(sglist, sg, nents, i) brcm_inv_prefetch(page_virt(sg_page(sg), sg->offset), sg->length);
}

int mips_dma_mapping_error(device*, dma_addr_t) { return 0; }

// A device must reach at least the first 16 MB.
int mips_dma_supported(device*, u64 mask) {
  return (mask >> 32) != 0 || static_cast<u32>(mask) >= 0xffffffu;
}

}  // namespace

void plat_unmap_dma_mem(device*, dma_addr_t dma_addr, size_t size, dma_data_direction dir) {
  if (dir != DMA_TO_DEVICE) brcm_inv_prefetch(dma_addr_to_virt(dma_addr), size);
}

dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .map_resource = nullptr,
    .unmap_resource = nullptr,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
    .set_dma_mask = nullptr,
    .is_phys = 0,
};

dma_map_ops* mips_dma_map_ops = &mips_default_dma_map_ops;

const dma_map_ops* get_dma_ops(device* dev) {
  return dev && dev->dma_ops ? dev->dma_ops : mips_dma_map_ops;
}

void dma_cache_sync(device*, void* vaddr, size_t size, dma_data_direction dir) {
  BUG_ON(dir == DMA_NONE);
  sync_for_device(reinterpret_cast<unsigned long>(vaddr), size, dir);
}

int brcm_setup_dma_ops() {
  mips_dma_map_ops->sync_single_for_cpu = brcm_dma_sync_single_for_cpu;
  mips_dma_map_ops->sync_sg_for_cpu = brcm_dma_sync_sg_for_cpu;
  return 0;
}
core_initcall(brcm_setup_dma_ops);

int mips_dma_init() { return 0; }
fs_initcall(mips_dma_init);

}  // namespace krevo

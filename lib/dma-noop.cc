// No-op DMA mapping: DMA addresses are physical addresses.
#include <krevo/dma-mapping.h>
#include <krevo/mm.h>
#include <krevo/scatterlist.h>

namespace krevo {

namespace {

void* dma_noop_alloc(device*, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long) {
  unsigned long ret = __get_free_pages(gfp, get_order(size));
  if (ret) *dma_handle = __pa(reinterpret_cast<void*>(ret));
  return reinterpret_cast<void*>(ret);
}

void dma_noop_free(device*, size_t size, void* vaddr, dma_addr_t, unsigned long) {
  free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
}

dma_addr_t dma_noop_map_page(device*, page* pg, unsigned long offset, size_t, dma_data_direction, unsigned long) {
  return page_to_phys(pg) + static_cast<dma_addr_t>(offset);
}

int dma_noop_map_sg(device*, scatterlist* sgl, int nents, dma_data_direction, unsigned long) {
  scatterlist* sg;
  int i;
  for_each_sg(sgl, sg, nents, i) sg_dma_address(sg) = page_to_phys(sg_page(sg)) + sg->offset;
  return nents;
}

int dma_noop_mapping_error(device*, dma_addr_t) { return 0; }

int dma_noop_supported(device*, u64) { return 1; }

}  // namespace

const dma_map_ops dma_noop_ops = {
    .alloc = dma_noop_alloc,
    .free = dma_noop_free,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = dma_noop_map_page,
    .unmap_page = nullptr,
    .map_sg = dma_noop_map_sg,
    .unmap_sg = nullptr,
    .map_resource = nullptr,
    .unmap_resource = nullptr,
    .sync_single_for_cpu = nullptr,
    .sync_single_for_device = nullptr,
    .sync_sg_for_cpu = nullptr,
    .sync_sg_for_device = nullptr,
    .mapping_error = dma_noop_mapping_error,
    .dma_supported = dma_noop_supported,
    .set_dma_mask = nullptr,
    .is_phys = 0,
};

}  // namespace krevo

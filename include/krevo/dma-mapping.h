// DMA mapping operation tables.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

enum dma_data_direction : int {
  DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3,
};

// The slots in table order.
struct dma_map_ops {
  void* (*alloc)(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
  void (*free)(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long attrs);
  int (*mmap)(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, size_t size,
              unsigned long attrs);
  int (*get_sgtable)(device* dev, sg_table* sgt, void* cpu_addr, dma_addr_t dma_addr, size_t size,
                     unsigned long attrs);
  dma_addr_t (*map_page)(device* dev, page* pg, unsigned long offset, size_t size,
                         dma_data_direction dir, unsigned long attrs);
  void (*unmap_page)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir,
                     unsigned long attrs);
  int (*map_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
  void (*unmap_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
  dma_addr_t (*map_resource)(device* dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                             unsigned long attrs);
  void (*unmap_resource)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir,
                         unsigned long attrs);
  void (*sync_single_for_cpu)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_single_for_device)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
  int (*mapping_error)(device* dev, dma_addr_t dma_addr);
  int (*dma_supported)(device* dev, u64 mask);
  int (*set_dma_mask)(device* dev, u64 mask);
  int is_phys;
};
static_assert(__builtin_offsetof(dma_map_ops, map_page) == 4 * 4 &&
              __builtin_offsetof(dma_map_ops, map_sg) == 6 * 4 &&
              __builtin_offsetof(dma_map_ops, mapping_error) == 14 * 4 &&
              __builtin_offsetof(dma_map_ops, dma_supported) == 15 * 4);

// Identity mappings for devices that address physical memory directly: a DMA address
// is the physical address, and nothing needs translating or cache maintenance.
extern const dma_map_ops dma_noop_ops;

}  // namespace krevo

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

// Attribute bits of the operations.
constexpr unsigned long DMA_ATTR_NON_CONSISTENT = 0x08;  // the caller keeps the buffer consistent
constexpr unsigned long DMA_ATTR_SKIP_CPU_SYNC = 0x20;   // no processor-side cache work

// The processor's default table (asm/dma-mapping.h).
extern dma_map_ops* mips_dma_map_ops;

// The generic interface: a device's own table when it has one, else the default.
const dma_map_ops* get_dma_ops(device* dev);

inline void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                             unsigned long attrs) {
  const dma_map_ops* ops = get_dma_ops(dev);
  return ops->alloc ? ops->alloc(dev, size, dma_handle, gfp, attrs) : nullptr;
}
inline void dma_free_attrs(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle,
                           unsigned long attrs) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->free) ops->free(dev, size, vaddr, dma_handle, attrs);
}
inline void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp) {
  return dma_alloc_attrs(dev, size, dma_handle, gfp, 0);
}
inline void dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle) {
  dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}
inline dma_addr_t dma_map_page_attrs(device* dev, page* pg, unsigned long offset, size_t size,
                                     dma_data_direction dir, unsigned long attrs) {
  return get_dma_ops(dev)->map_page(dev, pg, offset, size, dir, attrs);
}
inline void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                                 unsigned long attrs) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->unmap_page) ops->unmap_page(dev, addr, size, dir, attrs);
}
inline int dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir,
                            unsigned long attrs) {
  return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, attrs);
}
inline void dma_unmap_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir,
                               unsigned long attrs) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->unmap_sg) ops->unmap_sg(dev, sg, nents, dir, attrs);
}
inline void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->sync_single_for_cpu) ops->sync_single_for_cpu(dev, addr, size, dir);
}
inline void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->sync_single_for_device) ops->sync_single_for_device(dev, addr, size, dir);
}
inline void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->sync_sg_for_cpu) ops->sync_sg_for_cpu(dev, sg, nents, dir);
}
inline void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
  const dma_map_ops* ops = get_dma_ops(dev);
  if (ops->sync_sg_for_device) ops->sync_sg_for_device(dev, sg, nents, dir);
}
inline int dma_mapping_error(device* dev, dma_addr_t addr) {
  const dma_map_ops* ops = get_dma_ops(dev);
  return ops->mapping_error ? ops->mapping_error(dev, addr) : 0;
}
inline int dma_supported(device* dev, u64 mask) {
  const dma_map_ops* ops = get_dma_ops(dev);
  return ops->dma_supported ? ops->dma_supported(dev, mask) : 1;
}

// Keeps a non-consistent buffer consistent for the device by direction (not DMA_NONE).
void dma_cache_sync(device* dev, void* vaddr, size_t size, dma_data_direction dir);

}  // namespace krevo

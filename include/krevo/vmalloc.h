// Kernel virtual areas: ranges of the kernel's mapped window (VMALLOC_START to
// VMALLOC_END, asm/pgtable.h) handed out by a first-fit search over an address-ordered
// tree, mapped page by page through the kernel page tables, and freed lazily: a freed
// range keeps its addresses until a purge has flushed the TLB over it. On top of it:
// vmalloc (single pages made contiguous), vmap (the caller's pages), the reserve-only
// interface of I/O remapping, the per-processor blocks of vm_map_ram, the range readers,
// /proc/vmallocinfo and the congruent areas of the per-CPU allocator.
#pragma once
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/rbtree.h>
#include <krevo/rcupdate.h>
#include <krevo/types.h>
#include "asm/page.h"
#include "asm/pgtable.h"

namespace krevo {

struct page;
struct vm_area_struct;
struct notifier_block;

// Area kinds (vm_struct::flags).
constexpr unsigned long AREA_IOREMAP = 0x01;        // an I/O mapping: readers see a hole
constexpr unsigned long AREA_VMALLOC = 0x02;        // made by the vmalloc family, owns its pages
constexpr unsigned long AREA_VMAP = 0x04;           // made by vmap from the caller's pages
constexpr unsigned long AREA_USERMAP = 0x08;        // may be mapped into user space
constexpr unsigned long AREA_UNINITIALIZED = 0x20;  // a vmalloc area still being filled
constexpr unsigned long AREA_NO_GUARD = 0x40;       // no guard page after the area

// vmap_area::flags: a vm_struct is attached.
constexpr unsigned long VA_HAS_AREA = 4;

// One reserved area. size includes the trailing guard page unless AREA_NO_GUARD.
struct vm_struct {
  void* addr;
  unsigned long size;
  unsigned long flags;
  page** pages;
  unsigned int nr_pages;
  phys_addr_t phys_addr;
  const void* caller;
};

// One allocated range of addresses, whatever its use.
struct vmap_area {
  unsigned long va_start;
  unsigned long va_end;  // exclusive
  unsigned long flags;
  rb_node rb_node_;
  list_head list;  // vmap_area_list, address order
  llist_node purge_list;
  vm_struct* vm;
  rcu_head rcu_;
};

inline unsigned long get_vm_area_size(const vm_struct* area) {
  return (area->flags & AREA_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

// The kernel protection: the default cache attribute with present, write, accessed,
// modified, global, valid and dirty.
u32 vmalloc_kernel_prot();

// --- reserving areas ----------------------------------------------------------------------
vm_struct* get_vm_area(unsigned long size, unsigned long flags);
vm_struct* get_vm_area_caller(unsigned long size, unsigned long flags, const void* caller);
vm_struct* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
vm_struct* __get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void* caller);
vm_struct* find_vm_area(const void* addr);
vmap_area* find_vmap_area(unsigned long addr);
// Detaches the area's record, unmaps it and frees its range lazily; the caller frees the
// record. Null when no attached area holds addr.
vm_struct* remove_vm_area(const void* addr);
void free_vm_area(vm_struct* area);
// An I/O-remap area with its page tables made; *ptes (when given) receives the address
// of each entry in order.
vm_struct* alloc_vm_area(size_t size, pte_t** ptes);
int register_vmap_purge_notifier(notifier_block* nb);
int unregister_vmap_purge_notifier(notifier_block* nb);

// --- mapping --------------------------------------------------------------------------------
[[nodiscard]] int map_vm_area(vm_struct* area, u32 prot, page** pages);
// Pages mapped, or a negative error; no cache maintenance.
int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot, page** pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
void* vmap(page** pages, unsigned int count, unsigned long flags, u32 prot);
void vunmap(const void* addr);

// --- the vmalloc family -----------------------------------------------------------------
void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* vmalloc_node(unsigned long size, int node);
void* vzalloc_node(unsigned long size, int node);
void* vmalloc_exec(unsigned long size);
void* vmalloc_32(unsigned long size);
void* vmalloc_user(unsigned long size);
void* vmalloc_32_user(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t gfp, u32 prot);
void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp, u32 prot, unsigned long vm_flags, int node,
                           const void* caller);
// Frees a vmalloc area and its pages; from interrupt context the free is deferred to the
// processor's work item.
void vfree(const void* addr);

page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
void vmalloc_sync_all();

// This processor has no module area of its own: both tests are the vmalloc range.
inline bool is_vmalloc_addr(const void* x) {
  return reinterpret_cast<uintptr_t>(x) - VMALLOC_START < VMALLOC_END - VMALLOC_START;
}
inline bool is_vmalloc_or_module_addr(const void* x) { return is_vmalloc_addr(x); }
// Frees a block from either the general allocator or vmalloc.
void kvfree(const void* addr);

// --- per-processor blocks -----------------------------------------------------------------
void* vm_map_ram(page** pages, unsigned int count, int node, u32 prot);
void vm_unmap_ram(const void* mem, unsigned int count);
void vm_unmap_aliases();

// --- reading, reporting and sharing the range ---------------------------------------------
long vread(char* buf, char* addr, unsigned long count);
long vwrite(char* buf, char* addr, unsigned long count);
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr,
                                              unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff);
vm_struct** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(vm_struct** vms, int nr_vms);
// The /proc/vmallocinfo text operations and the level-6 call that creates the file.
struct seq_operations;
extern const seq_operations vmalloc_op;
int proc_vmalloc_init();

// Start-up, once the slab allocator works.
void vmalloc_init();

// Statistics of the lazy purge: kernel TLB flushes the area code asked for, and the
// range of the last one.
struct vmap_flush_stats {
  unsigned long count;
  unsigned long last_start, last_end;
};
extern vmap_flush_stats vmap_flushes;
// Pages held by lazily freed areas, and how many may wait before a purge.
unsigned long vmap_lazy_pages();
unsigned long lazy_max_pages();
// Where the top-down search for congruent per-CPU areas starts.
unsigned long vmap_pcpu_hole();

}  // namespace krevo

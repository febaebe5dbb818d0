// The boot-time allocator: one bit per page frame of each node (1 reserved or in use,
// 0 free) until `free_all_bootmem` hands every free page to the buddy allocator.
#pragma once
#include <krevo/list.h>
#include <krevo/mmzone.h>
#include <krevo/nodemask.h>
#include <krevo/types.h>

namespace krevo {

struct pglist_data;
struct page;

struct bootmem_data {
  unsigned long node_min_pfn;   // first frame covered
  unsigned long node_low_pfn;   // frame after the last one covered
  void* node_bootmem_map;       // the bitmap, null once released
  unsigned long last_end_off;   // offset from the first frame of the last allocation's end
  unsigned long hint_idx;       // bit where the next search starts
  list_head list;               // in `bdata_list`, sorted by node_min_pfn
};

extern bootmem_data bootmem_node_data[MAX_NUMNODES];
// The lowest and the last-plus-one frame of low memory, and the last-plus-one frame.
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern int bootmem_debug;

// Reservation flags.
constexpr int BOOTMEM_DEFAULT = 0, BOOTMEM_EXCLUSIVE = 1 << 0;
// No real limit for the low variants; the default goal of the early wrappers.
constexpr phys_addr_t ARCH_LOW_ADDRESS_LIMIT = 0xffffffffu;
constexpr phys_addr_t BOOTMEM_LOW_LIMIT = 16u << 20;
constexpr unsigned long SMP_CACHE_BYTES = 64;

// Set-up: the bitmap's pages; a node's record over [startpfn, endpfn) with its bitmap at
// frame freepfn, everything reserved (returns the bitmap's bytes); node 0 over
// [0, pages) with the bitmap at frame start.
unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(pglist_data* pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);

// Frees the whole pages inside a range; reserves every page a range touches (0 or
// -EBUSY with BOOTMEM_EXCLUSIVE when a page was already reserved).
void free_bootmem_node(pglist_data* pgdat, phys_addr_t physaddr, unsigned long size);
void free_bootmem(phys_addr_t physaddr, unsigned long size);
[[nodiscard]] int reserve_bootmem_node(pglist_data* pgdat, phys_addr_t physaddr,
                                       unsigned long size, int flags);
[[nodiscard]] int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags);
// After the hand-over: gives the whole pages of a range to the page allocator.
void free_bootmem_late(phys_addr_t physaddr, unsigned long size);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);

// Zeroed memory at a kernel address; the _nopanic forms return null on failure, the
// others stop the system.
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void* ___alloc_bootmem_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit);
void* ___alloc_bootmem_node(pglist_data* pgdat, unsigned long size, unsigned long align,
                            unsigned long goal, unsigned long limit);
void* __alloc_bootmem_node(pglist_data* pgdat, unsigned long size, unsigned long align,
                           unsigned long goal);
void* __alloc_bootmem_node_high(pglist_data* pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void* __alloc_bootmem_low_node(pglist_data* pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);

// The early-allocation wrappers (zeroed, cache-line aligned by default).
inline void* memblock_virt_alloc(phys_addr_t size, phys_addr_t align) {
  return __alloc_bootmem(size, align ? align : SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
}
inline void* memblock_virt_alloc_nopanic(phys_addr_t size, phys_addr_t align) {
  return __alloc_bootmem_nopanic(size, align ? align : SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
}

// The hand-over: every zone's managed pages to 0 (once), then every free page and the
// bitmaps to the buddy allocator; returns the pages released.
unsigned long free_all_bootmem();
void reset_node_managed_pages(pglist_data* pgdat);
void reset_all_zones_managed_pages();
// One block of boot memory into the buddy allocator.
void __free_pages_bootmem(page* p, unsigned long pfn, unsigned int order);

// The "bootmem_debug" boot option.
int bootmem_debug_setup(char* buf);

// Puts the allocator back to its state before set-up (a board starting anew).
void bootmem_reset();

}  // namespace krevo

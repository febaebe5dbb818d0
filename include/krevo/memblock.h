// Early memory regions: which physical ranges are RAM (on which node) and which are
// reserved, kept in two sorted region arrays during start-up, with frame-range
// iteration, a top-down search for free space and early allocation.
#pragma once
#include <krevo/nodemask.h>
#include <krevo/types.h>

namespace krevo {

// Region flags.
constexpr unsigned long MEMBLOCK_NONE = 0, MEMBLOCK_HOTPLUG = 1, MEMBLOCK_MIRROR = 2,
                        MEMBLOCK_NOMAP = 4;
// Static capacity of each array.
constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;
// Special end addresses of a search: the current limit, and anywhere.
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = 0xffffffffu;

struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};
static_assert(sizeof(memblock_region) == 16);

struct memblock_type {
  unsigned long cnt;  // regions in use (at least 1: an empty array holds one empty region)
  unsigned long max;  // capacity
  phys_addr_t total_size;
  memblock_region* regions;
  const char* name;  // "memory" or "reserved"
};

struct memblock_t {
  bool bottom_up;
  phys_addr_t current_limit;
  memblock_type memory;
  memblock_type reserved;
};

extern memblock_t memblock;
extern int memblock_debug;

// Changing the arrays: 0 or -ENOMEM.
[[nodiscard]] int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_remove(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_free(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type* type,
                                    int nid);
void memblock_trim_memory(phys_addr_t align);
void memblock_allow_resize();
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();

// Queries.
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
// The node of the "memory" region holding the frame, with that region's frame range;
// -1 when no region holds it.
int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn);

// Iteration. Frame ranges of the "memory" regions of a node (MAX_NUMNODES: any) that hold
// a whole page: *idx -1 starts, -1 ends. Ranges of a not covered by b, up or down: *idx
// 0 (up) or all ones (down) starts, all ones ends.
void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn,
                          unsigned long* out_end_pfn, int* out_nid);
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                        \
  for (i = -1, ::krevo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
       ::krevo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
void __next_mem_range(u64* idx, int nid, unsigned long flags, memblock_type* type_a,
                      memblock_type* type_b, phys_addr_t* out_start, phys_addr_t* out_end,
                      int* out_nid);
void __next_mem_range_rev(u64* idx, int nid, unsigned long flags, memblock_type* type_a,
                          memblock_type* type_b, phys_addr_t* out_start, phys_addr_t* out_end,
                          int* out_nid);

// Searching and allocating (physical addresses; 0 when nothing fits).
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end, unsigned long flags);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
// The panicking forms stop the system when nothing fits.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
// Zeroed memory at its kernel address, or null (the first form stops the system instead).
void* memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);
void* memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
                                          phys_addr_t min_addr, phys_addr_t max_addr, int nid);
// Takes a range out of "reserved" (before the hand-over); gives its whole pages to the
// page allocator (after it).
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

// The "memblock" boot option: debug output when the text contains "debug". Returns 0.
int early_memblock(char* p);
void __memblock_dump_all();

// Puts both arrays back on their empty static arrays (a board starting anew).
void memblock_reset();

}  // namespace krevo

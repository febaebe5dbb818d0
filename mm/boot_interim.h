// Boot memory (interim): the RAM banks and the reserved ranges known at start-up, plain
// top-down allocation from them, and the release of what is left to the buddy
// allocator. The early memory regions and the boot-time bitmap allocator replace it;
// the names are theirs.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct pglist_data;

void memblock_add(phys_addr_t base, phys_addr_t size);
void memblock_reserve(phys_addr_t base, phys_addr_t size);
// Steps *idx (-1 starts) to the next memory range of node nid (1: any) holding a whole
// page; *idx becomes -1 after the last.
void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn, unsigned long* out_end_pfn,
                          int* out_nid);
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                        \
  for (i = -1, ::krevo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
       ::krevo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
// Frames of node nid's memory ranges, and the node of a frame (-1: none).
int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn);

// Zeroed boot memory (kernel addresses) below 256 MB, highest first; the plain forms stop
// the system when nothing fits.
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void* __alloc_bootmem_node_high(pglist_data* pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void free_bootmem(unsigned long addr, unsigned long size);
// Hands every frame of the memory ranges that no reservation covers to the buddy
// allocator and marks the reserved ones; returns the pages released.
unsigned long free_all_bootmem();
void reset_all_zones_managed_pages();

// Forgets every range and every record of memory (a new board).
void interim_bootmem_reset();

}  // namespace krevo

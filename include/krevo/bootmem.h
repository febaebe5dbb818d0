// The boot-time bitmap allocator: one bit per page frame (1 reserved, 0 free) from the
// platform's set-up until the page allocator takes over.
#pragma once
#include <krevo/mmzone.h>
#include <krevo/types.h>

namespace krevo {

// The lowest and the last-plus-one frame of low memory, and the last-plus-one frame.
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

// Reservation flags: exclusive makes a reservation over a reserved frame fail.
constexpr int BOOTMEM_DEFAULT = 0, BOOTMEM_EXCLUSIVE = 1;
// Default goal of the boot allocations: above 16 MB.
constexpr unsigned long BOOTMEM_LOW_LIMIT = 16u << 20;

// Pages the bitmap of that many frames needs.
unsigned long bootmem_bootmap_pages(unsigned long pages);
// Covers frames [startpfn, endpfn) of the node with its bitmap at frame freepfn, all
// reserved; returns the bitmap's size in bytes.
unsigned long init_bootmem_node(pg_data_t* pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
// Frees the whole pages inside the range; reserves every page the range touches.
void free_bootmem(unsigned long physaddr, unsigned long size);
[[nodiscard]] int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
// Zeroed memory at a kernel address; the system stops when nothing fits.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);

}  // namespace krevo

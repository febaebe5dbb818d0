// TLB start-up and flushes of the calling processor's view of the shared TLB.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Invalidates every entry at or above Wired.
void local_flush_tlb_all();
// Invalidates the entries that map kernel addresses in [start, end).
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
// The same on every processor.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// The calling processor's TLB start-up: Wired and PageMask 0, a flush, the refill handler.
void tlb_init();
// Generates the calling processor's TLB refill and fault handlers.
void build_tlb_refill_handler();

// An entry that never matches: EntryHi in the unmapped window, unique per index.
constexpr u32 unique_entryhi(unsigned index) { return 0x80000000u + (index << 13); }

}  // namespace krevo

// TLB start-up and flushes of the calling processor's view of the shared TLB (the
// shoot-downs across processors are in asm/smp.h).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct mm_struct;
struct vm_area_struct;

// Invalidates every entry at or above Wired.
void local_flush_tlb_all();
// Invalidates the entries that map kernel addresses in [start, end).
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
// Drops the address space's ASID on this processor, and its entries with it.
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long page);
// Invalidates the entry that maps the kernel address vaddr, if any.
void local_flush_tlb_one(unsigned long vaddr);
// The calling processor's TLB start-up: Wired and PageMask 0, a flush, the refill handler.
void tlb_init();
// Generates the calling processor's TLB refill and fault handlers.
void build_tlb_refill_handler();

// An entry that never matches: EntryHi in the unmapped window, unique per index.
constexpr u32 unique_entryhi(unsigned index) { return 0x80000000u + (index << 13); }

}  // namespace krevo

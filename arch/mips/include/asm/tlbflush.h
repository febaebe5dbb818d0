// TLB start-up and flushes of the calling processor's view of the shared TLB (the
// shoot-downs across processors are in asm/smp.h). Every call runs with interrupts off
// for its duration and restores EntryHi, which holds the running ASID.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct mm_struct;
struct vm_area_struct;
struct pte_t;

// The shared TLB lock (tlb_shared_lock, asm/tlbex.h) for a native probe-and-write
// sequence: the other hardware thread's handlers write no TLB entry while it is held.
// Spins; not recursive.
void tlb_shared_lock_acquire();
void tlb_shared_lock_release();
class TlbLock {
 public:
  TlbLock() { tlb_shared_lock_acquire(); }
  ~TlbLock() { tlb_shared_lock_release(); }
  TlbLock(const TlbLock&) = delete;
  TlbLock& operator=(const TlbLock&) = delete;
};

// Invalidates every entry at or above Wired.
void local_flush_tlb_all();
// Removes the translations of a kernel range, or flushes the whole TLB when it is large.
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
// Drops the address space's ASID on this processor when it has one there.
void local_flush_tlb_mm(mm_struct* mm);
// Removes the translations of [start, end) of the area's space, or drops its ASID when
// the range is large; nothing when the space has no ASID here.
void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
// Removes the translation of one user page pair.
void local_flush_tlb_page(vm_area_struct* vma, unsigned long page);
// Removes the translation of one kernel page pair (global entries).
void local_flush_tlb_one(unsigned long vaddr);
// Preloads the pair for address after a fault installed pte in the area's page tables.
void __update_tlb(vm_area_struct* vma, unsigned long address, pte_t pte);
// One more wired entry at index Wired.
void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);
// A start-up entry at the next index down from the top: 0, or -ENOSPC.
[[nodiscard]] int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);
// The boot processor's TLB start-up: 4 KB pages, Wired 0, the inhibit bits, a flush,
// "ntlb=", the refill handler.
void tlb_init();
// Generates the calling processor's TLB refill and fault handlers.
void build_tlb_refill_handler();
// The number of wired entries (low 16 bits of Wired on release 6).
[[nodiscard]] unsigned num_wired_entries();

// "ntlb=": the number of TLB entries to use (0: all).
extern int ntlb;
// The next index down for a temporary entry.
extern int temp_tlb_entry;
int set_ntlb(char* str);
int r4k_tlb_init_pm();

// The Wired value both threads keep, so that neither thread's random writes replace an
// entry the other wired: the boot processor's start-up sets it, the other thread's copies
// it.
extern unsigned tlb_shared_wired;

// An entry that never matches: EntryHi in the unmapped window, unique per index.
constexpr u32 unique_entryhi(unsigned index) { return 0x80000000u + (index << 13); }

}  // namespace krevo

// Address-space identifiers (ASIDs) and the switch of address spaces.
//
// Both hardware threads share one TLB, so an ASID names one address space on the whole
// core: one allocation counter serves both threads, under a lock. Its low 8 bits are the
// ASID, the bits above the version; every 256 allocations the TLB is flushed once and a
// new version begins. At that point the ASID the other thread still runs with is carried
// into the new version and never handed out again while that thread keeps it.
#pragma once
#include <krevo/sched.h>
#include <krevo/types.h>
#include "asm/mmu.h"
#include "asm/pgtable.h"

namespace krevo {

constexpr u32 ASID_MASK = 0xFF;
constexpr u32 ASID_VERSION_MASK = ~ASID_MASK;
constexpr u32 ASID_FIRST_VERSION = 0x100;

// The allocation counter: the last ASID handed out, with its version.
[[nodiscard]] u32 asid_cache();

// Whether a context word belongs to the current version.
[[nodiscard]] bool asid_current(u32 context);

// Gives mm a new ASID on processor cpu (the calling one), flushing the TLB when the
// version changes.
void get_new_mmu_context(mm_struct* mm, unsigned cpu);

// Drops mm's ASID on processor cpu (the calling one): a live space gets a new one at once
// (loaded into EntryHi), any other gets one when it next runs there.
void drop_mmu_context(mm_struct* mm, unsigned cpu);

// Makes next the calling processor's address space: a current ASID (a new one when its
// context is stale) into EntryHi, its directory for the refill handler, the processor
// moved from prev's mask into next's. prev may be null.
void switch_mm(mm_struct* prev, mm_struct* next, task_struct* tsk);

// The switch of exec and use_mm: next always gets a new ASID here.
void activate_mm(mm_struct* prev, mm_struct* next);

// A new address space has no ASID anywhere and runs nowhere.
int init_new_context(task_struct* tsk, mm_struct* mm);
// An address space going away: no processor's record names it any more.
void destroy_context(mm_struct* mm);

// Tells the refill handler of the calling processor which directory to walk (the
// generated directory set-up routine).
void setup_pgd_current(pgd_t* pgd);

}  // namespace krevo

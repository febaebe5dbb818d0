// One page fault as the fault handler and the areas' fault operations see it: the
// request, the fault flags and the result bits.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct vm_area_struct;
struct page;
struct pgd_t;
struct pte_t;
struct mem_cgroup;
struct spinlock_t;

struct vm_fault {
  vm_area_struct* area;
  unsigned fault_flags;     // FLT_*
  gfp_t alloc_mask;         // for page-cache reads
  unsigned long file_index;  // page offset of the address in the area's object
  unsigned long fault_address;  // rounded down to the page
  pgd_t* dir_slot;
  u32 seen_entry;           // the entry when the fault began
  page* copy_target;        // a private write fault's new page
  mem_cgroup* charge_group;
  page* result_page;        // what the fault operation returns
  pte_t* entry;             // valid while entry_lock is held
  spinlock_t* entry_lock;
  page* spare_table;        // a page table made ahead for fault-around
};
static_assert(sizeof(vm_fault) == 52);

// Fault flags.
constexpr unsigned FLT_WRITE = 0x1, FLT_NOTIFY_WRITE = 0x2, FLT_MAY_RETRY = 0x4, FLT_NO_WAIT = 0x8,
                   FLT_KILLABLE = 0x10, FLT_RETRIED = 0x20, FLT_USER = 0x40, FLT_FOREIGN = 0x80;
// Fault results (0: resolved).
constexpr int FR_OOM = 0x1, FR_SIGBUS = 0x2, FR_MAJOR = 0x4, FR_WROTE = 0x8, FR_POISON = 0x10,
              FR_POISON_LARGE = 0x20, FR_SIGSEGV = 0x40, FR_DONE = 0x100, FR_LOCKED = 0x200, FR_RETRY = 0x400,
              FR_FALLBACK = 0x800, FR_COPIED = 0x1000;
constexpr int FR_ERROR = FR_OOM | FR_SIGBUS | FR_SIGSEGV | FR_POISON | FR_POISON_LARGE | FR_FALLBACK;
static_assert(FR_ERROR == 0x873);

// Resolves a fault at address of vma (the map lock held for reading); FR_* bits.
int handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned flags);

}  // namespace krevo

// Page faults of user address spaces: the record one fault is resolved with, the fault
// flags and result bits, and the routines of the fault path (mm/memory.cc) and of the
// processor's fault entry (arch/mips/mm/fault.cc).
#pragma once
#include <krevo/gfp.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include "asm/pgtable.h"

namespace krevo {

struct mem_cgroup;
struct pt_regs;

// What the fault flags ask (fault_flags, input).
constexpr unsigned FLT_WRITE = 0x1, FLT_NOTIFY_WRITE = 0x2, FLT_MAY_RETRY = 0x4, FLT_NO_WAIT = 0x8,
                   FLT_KILLABLE = 0x10, FLT_RETRIED = 0x20, FLT_USER = 0x40, FLT_FOREIGN = 0x80;

// The fault result bits (0: resolved).
constexpr int FR_OOM = 0x1, FR_SIGBUS = 0x2, FR_MAJOR = 0x4, FR_WROTE = 0x8, FR_POISON = 0x10,
              FR_POISON_LARGE = 0x20, FR_SIGSEGV = 0x40, FR_DONE = 0x100, FR_LOCKED = 0x200,
              FR_RETRY = 0x400, FR_FALLBACK = 0x800, FR_COPIED = 0x1000;
constexpr int FR_ERROR = FR_OOM | FR_SIGBUS | FR_SIGSEGV | FR_POISON | FR_POISON_LARGE | FR_FALLBACK;
static_assert(FR_ERROR == 0x873);

// The address-space flag the out-of-memory reaper sets while it takes the space apart.
constexpr unsigned long MMF_UNSTABLE = 1ul << 22;

// One fault, built on the stack of handle_mm_fault and handed to the area's operations.
struct fault_context {
  vm_area_struct* area;
  unsigned fault_flags;       // FLT_*
  gfp_t alloc_mask;           // for page-cache reads
  unsigned long file_index;   // the page's index in the area's object
  unsigned long fault_address;  // rounded down to its page
  pgd_t* dir_slot;            // the directory slot of the address
  pte_t seen_entry;           // the entry as the fault found it
  page* copy_target;          // the private copy of a write to a private file area
  mem_cgroup* charge_group;   // charged for copy_target
  page* result_page;          // what the fault operation returned
  pte_t* entry;               // the entry, meaningful only while entry_lock is held
  spinlock_t* entry_lock;     // the page-table lock taken for entry
  pte_t* spare_table;         // a page table allocated ahead for fault-around
};
static_assert(sizeof(fault_context) == 52 && offsetof(fault_context, seen_entry) == 24 &&
              offsetof(fault_context, entry) == 40 && offsetof(fault_context, spare_table) == 48);

// Resolves a fault at address inside area; result bits. The caller holds the map lock
// for reading; it is still held on return unless the result has FR_RETRY without
// FLT_NO_WAIT having been given.
int handle_mm_fault(vm_area_struct* area, unsigned long address, unsigned flags);
// Installs the entry for the page the fault settled on (finish_fault), or for one page
// of a fault-around run (alloc_set_pte: the page-table lock is kept between calls).
int finish_fault(fault_context* fc);
int alloc_set_pte(fault_context* fc, mem_cgroup* charge_group, page* pg);
// A shared file page is about to become writable: the file system is told.
int do_page_mkwrite(fault_context* fc);
void fault_dirty_shared_page(vm_area_struct* area, page* pg);
// Write-protect faults (entered with the entry's lock held; it is released) and swap-in.
int do_wp_page(fault_context* fc);
int wp_page_copy(fault_context* fc);
int finish_mkwrite_fault(fault_context* fc);
int do_swap_page(fault_context* fc);

// The fault-around size: a power of two from 4096 to 4194304 bytes.
extern unsigned long fault_around_bytes;
int fault_around_bytes_get(void* data, u64* val);
int fault_around_bytes_set(void* data, u64 val);
int fault_around_debugfs();

// Downward growth of a stack area to cover address; 0 or a negative error.
[[nodiscard]] int expand_stack(vm_area_struct* area, unsigned long address);
[[nodiscard]] int expand_downwards(vm_area_struct* area, unsigned long address);

// The out-of-memory step of a user fault that found no memory.
void pagefault_out_of_memory();
// Puts a new anonymous page on its list of the page reclaim.
void lru_cache_add_active_or_unevictable(page* pg, vm_area_struct* area);

// Whether a page held only by the caller's mapping may be reused in place (the map count
// through mapcount when given).
bool reuse_swap_page(page* pg, int* mapcount);

// The processor's fault entry and its report switch ("exception-trace").
void __do_page_fault(pt_regs* regs, unsigned long write, unsigned long address);
extern int show_unhandled_signals;

// Single entries: the entry of address with its page-table lock held (0), or -EINVAL.
int follow_pte_pmd(mm_struct* mm, unsigned long address, pte_t** ptepp, pgd_t** pmdpp, spinlock_t** ptlp);
int follow_pfn(vm_area_struct* area, unsigned long address, unsigned long* pfn);
pte_t* __get_locked_pte(mm_struct* mm, unsigned long address, spinlock_t** ptl);
// Puts single frames into an area; 0 or a negative error.
[[nodiscard]] int vm_insert_pfn(vm_area_struct* area, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_pfn_prot(vm_area_struct* area, unsigned long addr, unsigned long pfn, u32 prot);
[[nodiscard]] int vm_insert_mixed(vm_area_struct* area, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_iomap_memory(vm_area_struct* area, unsigned long start, unsigned long len);
// Names the file mapping that holds a code address (crash reports).
void print_vma_addr(const char* prefix, unsigned long ip);

}  // namespace krevo

// Kernel page tables: the two-level layout (a 4 KB directory of 1024 entries, each
// covering 4 MB, and 4 KB page tables of 1024 entries) and the page-table entry bits.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned PTRS_PER_PGD = 1024, PTRS_PER_PTE = 1024;

// Page-table entry bits. Bits 0-3 are kept by software; the rest move into EntryLo. An
// entry that is present but never touched has present set and valid clear: the first
// read sets accessed and valid, the first write also modified and dirty.
constexpr u32 _PAGE_PRESENT = 0x1, _PAGE_WRITE = 0x2, _PAGE_ACCESSED = 0x4, _PAGE_MODIFIED = 0x8,
              _PAGE_NO_EXEC = 0x10, _PAGE_NO_READ = 0x20, _PAGE_GLOBAL = 0x40, _PAGE_VALID = 0x80,
              _PAGE_DIRTY = 0x100;
constexpr unsigned _CACHE_SHIFT = 9;
constexpr u32 _CACHE_MASK = 0xE00;
constexpr u32 _PFN_SHIFT = 12;

struct pte_t {
  u32 pte;
};
static_assert(sizeof(pte_t) == 4);

// A swap entry in a page-table entry (present, global and valid clear): the type in bits
// 8-12, the offset in bits 13-31.
constexpr unsigned SWP_TYPE_SHIFT = 8, SWP_TYPE_BITS = 5, SWP_OFFSET_SHIFT = 13;

// The empty page table: 1024 zero entries. An empty directory entry points here, never
// at 0, so a refill through any directory entry finds an entry to load.
extern pte_t invalid_pte_table[PTRS_PER_PTE];

// A directory entry: the kernel address of a page table; empty when it is
// invalid_pte_table (the value a new entry starts with).
struct pgd_t {
  pte_t* table = invalid_pte_table;
};
static_assert(sizeof(pgd_t) == 4);

// The kernel's own page directory.
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
// The user part of a directory (entries below 0x80000000) and the kernel part, which
// every directory copies from the kernel's.
constexpr unsigned USER_PTRS_PER_PGD = 0x80000000u >> PGDIR_SHIFT;
static_assert(USER_PTRS_PER_PGD == 512);

// Empties the first 512 entries of the directory page at `page` (the user part).
void pgd_init(unsigned long page);
// The kernel's mapped windows below the image (docs/ARCHITECTURE.md section 2): the
// vmalloc range, and the fixed-mapping range start-up gives page tables.
constexpr unsigned long VMALLOC_START = 0xD0000000ul, VMALLOC_END = 0xDF1ED000ul;
constexpr unsigned long VMALLOC_TOTAL = VMALLOC_END - VMALLOC_START;
constexpr unsigned long FIXRANGE_START = 0xDF000000ul, FIXRANGE_END = 0xDF011000ul;

// Start-up: every entry of the kernel's directory empty, then the fixed-mapping range.
void pagetable_init();
// Page tables for the fixed-mapping range [start, end) in `pgd`: none are needed here.
void fixrange_init(unsigned long start, unsigned long end, pgd_t* pgd);

__always_inline pgd_t* pgd_offset_k(unsigned long addr) {
  return &swapper_pg_dir[addr >> PGDIR_SHIFT];
}
__always_inline bool pgd_none(const pgd_t* pgd) { return pgd->table == invalid_pte_table; }
__always_inline pte_t* pte_offset_kernel(pgd_t* pgd, unsigned long addr) {
  return pgd->table + ((addr >> _PFN_SHIFT) & (PTRS_PER_PTE - 1));
}
// The end of addr's directory slot, or end when that comes first (end 0: the top).
constexpr unsigned long pgd_addr_end(unsigned long addr, unsigned long end) {
  unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
  return next - 1 < end - 1 ? next : end;
}
// The other entry of the even/odd pair one TLB entry maps.
__always_inline pte_t* ptep_buddy(pte_t* ptep) {
  return reinterpret_cast<pte_t*>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
}

// The EntryLo form of an entry: frame, cache attribute, dirty, valid and global move
// down by six; no-read and no-execute become EntryLo bits 31 and 30.
constexpr u32 pte_to_entrylo(u32 pte) { return (pte >> 6) | ((pte & 0x30) << 26); }
static_assert(pte_to_entrylo(0x400005CF) == 0x01000017);

// Allocates a kernel page table for the directory entry if it is still empty: 0, or
// -ENOMEM.
[[nodiscard]] int __pte_alloc_kernel(pgd_t* pgd, unsigned long address);

// Writes and clears an entry of the kernel's page tables for the page at addr of the
// mapped windows. A global entry makes its pair's other entry global too; clearing keeps
// the global bit when the other entry has it. The board's host mapping of the page
// follows the entry (docs/ARCHITECTURE.md section 2): a present entry maps the frame
// (unreachable when it is not RAM), a cleared one unmaps the page at once.
void set_kernel_pte(unsigned long addr, pte_t* ptep, u32 val);
void clear_kernel_pte(unsigned long addr, pte_t* ptep);
// The entry that maps addr in the kernel's tables, or null when its table is empty.
pte_t* kernel_pte_lookup(unsigned long addr);

// --- Entries of user page tables -------------------------------------------------------

struct mm_struct;
struct vm_area_struct;

constexpr bool pte_none(pte_t p) { return (p.pte & ~_PAGE_GLOBAL) == 0; }
constexpr bool pte_present(pte_t p) { return p.pte & _PAGE_PRESENT; }
constexpr bool pte_write(pte_t p) { return p.pte & _PAGE_WRITE; }
constexpr bool pte_dirty(pte_t p) { return p.pte & _PAGE_MODIFIED; }
constexpr bool pte_young(pte_t p) { return p.pte & _PAGE_ACCESSED; }
constexpr unsigned long pte_pfn(pte_t p) { return p.pte >> _PFN_SHIFT; }
constexpr pte_t pfn_pte(unsigned long pfn, u32 prot) { return {static_cast<u32>(pfn << _PFN_SHIFT) | prot}; }
// Young: accessed, and hardware-valid unless the entry is no-read.
constexpr pte_t pte_mkyoung(pte_t p) {
  u32 v = p.pte | _PAGE_ACCESSED;
  if (!(v & _PAGE_NO_READ)) v |= _PAGE_VALID;
  return {v};
}
constexpr pte_t pte_mkold(pte_t p) { return {p.pte & ~(_PAGE_ACCESSED | _PAGE_VALID)}; }
// Dirty: modified, and hardware-writable when writes are allowed.
constexpr pte_t pte_mkdirty(pte_t p) {
  u32 v = p.pte | _PAGE_MODIFIED;
  if (v & _PAGE_WRITE) v |= _PAGE_DIRTY;
  return {v};
}
constexpr pte_t pte_mkclean(pte_t p) { return {p.pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY)}; }
constexpr pte_t pte_mkwrite(pte_t p) {
  u32 v = p.pte | _PAGE_WRITE;
  if (v & _PAGE_MODIFIED) v |= _PAGE_DIRTY;
  return {v};
}
constexpr pte_t pte_wrprotect(pte_t p) { return {p.pte & ~(_PAGE_WRITE | _PAGE_DIRTY)}; }
static_assert(pte_mkyoung({_PAGE_PRESENT}).pte == (_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID));
static_assert(pte_mkwrite(pte_mkdirty({_PAGE_PRESENT})).pte ==
              (_PAGE_PRESENT | _PAGE_MODIFIED | _PAGE_WRITE | _PAGE_DIRTY));

__always_inline pte_t* pte_offset_map(pgd_t* pgd, unsigned long addr) { return pte_offset_kernel(pgd, addr); }
__always_inline bool pgd_bad(const pgd_t* pgd) { return reinterpret_cast<uintptr_t>(pgd->table) & 0xFFF; }
// The directory slot of addr in mm.
pgd_t* pgd_offset(mm_struct* mm, unsigned long addr);

// Writes an entry of a user or kernel table: a present entry that maps a new frame first
// settles the data cache for it; a global entry makes its pair's other entry global too
// when that one is empty.
void set_pte_at(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t pte);
// Clears an entry (keeping the global bit a global pair needs); the old value.
pte_t ptep_get_and_clear(mm_struct* mm, unsigned long addr, pte_t* ptep);

}  // namespace krevo

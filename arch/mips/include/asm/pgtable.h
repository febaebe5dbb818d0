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

// Page-table entry bits. Bits 0-3 are kept by software; the rest move into EntryLo.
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

__always_inline pgd_t* pgd_offset_k(unsigned long addr) {
  return &swapper_pg_dir[addr >> PGDIR_SHIFT];
}
__always_inline bool pgd_none(const pgd_t* pgd) { return pgd->table == invalid_pte_table; }
__always_inline pte_t* pte_offset_kernel(pgd_t* pgd, unsigned long addr) {
  return pgd->table + ((addr >> _PFN_SHIFT) & (PTRS_PER_PTE - 1));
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

}  // namespace krevo

// The kernel's page directory and the empty page table that every empty directory entry
// names, so that the refill handler always finds an entry to load.
#include <krevo/compiler.h>
#include "asm/hosted.h"
#include "asm/cacheflush.h"
#include "asm/pgtable.h"

namespace krevo {

alignas(4096) pte_t invalid_pte_table[PTRS_PER_PTE];
alignas(4096) pgd_t swapper_pg_dir[PTRS_PER_PGD];

void pgd_init(unsigned long page) {
  auto* p = reinterpret_cast<pgd_t*>(page);
  for (pgd_t* end = p + USER_PTRS_PER_PGD; p < end; p += 8) {
    for (unsigned i = 0; i < 8; i++) p[i].table = invalid_pte_table;
  }
}

void set_kernel_pte(unsigned long addr, pte_t* ptep, u32 val) {
  WRITE_ONCE(ptep->pte, val);
  if (val & _PAGE_GLOBAL) __atomic_fetch_or(&ptep_buddy(ptep)->pte, _PAGE_GLOBAL, __ATOMIC_SEQ_CST);
  if (val & _PAGE_PRESENT) hw_map_window(static_cast<u32>(addr & ~0xFFFul), val & ~0xFFFu);
}

void clear_kernel_pte(unsigned long addr, pte_t* ptep) {
  hw_unmap_window(static_cast<u32>(addr & ~0xFFFul));
  bool buddy_global = READ_ONCE(ptep_buddy(ptep)->pte) & _PAGE_GLOBAL;
  WRITE_ONCE(ptep->pte, buddy_global ? _PAGE_GLOBAL : 0u);
}

void set_pte_at(mm_struct*, unsigned long addr, pte_t* ptep, pte_t pte) {
  pte_t old{READ_ONCE(ptep->pte)};
  if (pte_present(pte) && (!pte_present(old) || pte_pfn(old) != pte_pfn(pte))) __update_cache(addr, pte.pte);
  WRITE_ONCE(ptep->pte, pte.pte);
  if (pte.pte & _PAGE_GLOBAL) {
    // The pair's other entry gets the global bit if it is still empty.
    u32 expected = 0;
    __atomic_compare_exchange_n(&ptep_buddy(ptep)->pte, &expected, _PAGE_GLOBAL, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_RELAXED);
  }
}

pte_t ptep_get_and_clear(mm_struct*, unsigned long, pte_t* ptep) {
  pte_t old{READ_ONCE(ptep->pte)};
  // This processor has no hardware page-table walker to pause around the change.
  bool buddy_global = READ_ONCE(ptep_buddy(ptep)->pte) & _PAGE_GLOBAL;
  WRITE_ONCE(ptep->pte, buddy_global ? _PAGE_GLOBAL : 0u);
  return old;
}

pte_t* kernel_pte_lookup(unsigned long addr) {
  pgd_t* pgd = pgd_offset_k(addr);
  return pgd_none(pgd) ? nullptr : pte_offset_kernel(pgd, addr);
}

void fixrange_init(unsigned long, unsigned long, pgd_t*) {}

void pagetable_init() {
  const unsigned long dir = reinterpret_cast<uintptr_t>(swapper_pg_dir);
  pgd_init(dir);
  pgd_init(dir + USER_PTRS_PER_PGD * sizeof(pgd_t));
  fixrange_init(FIXRANGE_START, FIXRANGE_END, swapper_pg_dir);
}

}  // namespace krevo

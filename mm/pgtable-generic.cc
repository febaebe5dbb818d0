// Single-entry changes of user page tables with their TLB flushes, and the reports of
// corrupt directory slots.
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include "asm/pgtable.h"
#include "asm/smp.h"

namespace krevo {

namespace {

void report_bad_slot(int line, pgd_t* slot) {
  printk("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic.cc", line, reinterpret_cast<unsigned long>(slot->table));
}

}  // namespace

void pgd_clear_bad(pgd_t* pgd) { report_bad_slot(21, pgd); }

void pud_clear_bad(pgd_t* pud) { report_bad_slot(27, pud); }

void pmd_clear_bad(pgd_t* pmd) {
  report_bad_slot(33, pmd);
  pmd->table = invalid_pte_table;
}

int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int) {
  if (ptep->pte == entry.pte) return 0;
  set_pte_at(vma->owner, address, ptep, entry);
  flush_tlb_page(vma, address);
  return 1;
}

int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep) {
  pte_t pte{READ_ONCE(ptep->pte)};
  if (!pte_young(pte)) return 0;
  set_pte_at(vma->owner, address, ptep, pte_mkold(pte));
  flush_tlb_page(vma, address);
  return 1;
}

pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep) {
  pte_t old = ptep_get_and_clear(vma->owner, address, ptep);
  flush_tlb_page(vma, address);
  return old;
}

}  // namespace krevo

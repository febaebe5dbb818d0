// The kernel's page directory and the empty page table that every empty directory entry
// names, so that the refill handler always finds an entry to load.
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

void fixrange_init(unsigned long, unsigned long, pgd_t*) {}

void pagetable_init() {
  const unsigned long dir = reinterpret_cast<uintptr_t>(swapper_pg_dir);
  pgd_init(dir);
  pgd_init(dir + USER_PTRS_PER_PGD * sizeof(pgd_t));
  fixrange_init(FIXRANGE_START, FIXRANGE_END, swapper_pg_dir);
}

}  // namespace krevo

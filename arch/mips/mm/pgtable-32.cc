// The kernel's page directory and the empty page table (interim: the directory starts
// with every entry empty; nothing builds the fixed-mapping range yet).
#include "asm/pgtable.h"

namespace krevo {

alignas(4096) pte_t invalid_pte_table[PTRS_PER_PTE];
alignas(4096) pgd_t swapper_pg_dir[PTRS_PER_PGD];

}  // namespace krevo

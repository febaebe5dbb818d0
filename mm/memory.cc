// Kernel page tables on demand (interim: only the allocation of a kernel page table for
// an empty directory entry).
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/lock_guard.h>
#include <krevo/spinlock.h>
#include "asm/pgtable.h"

namespace krevo {

namespace {
DEFINE_SPINLOCK(kernel_pgtable_lock);
}

int __pte_alloc_kernel(pgd_t* pgd, unsigned long) {
  unsigned long table = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
  if (!table) return -ENOMEM;
  bool used = false;
  {
    SpinLockGuard g(kernel_pgtable_lock);
    if (pgd_none(pgd)) {
      pgd->table = reinterpret_cast<pte_t*>(table);
      used = true;
    }
  }
  // Another caller filled the entry meanwhile: its table stays.
  if (!used) free_pages(table, 0);
  return 0;
}

}  // namespace krevo

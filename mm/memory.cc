// Kernel page tables on demand (interim: only the allocation of a kernel page table for
// an empty directory entry).
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/pgtable.h"

namespace krevo {

// How much of a new address space's layout is randomised: 0 none, 1 stack and mappings,
// 2 the break as well.
int randomize_va_space = 2;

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

namespace krevo {

// Frame mappings (interim: the area records its first frame and the raw-frame flags; no
// user page tables exist yet to hold the entries).
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long) {
  if (addr < vma->vm_start || addr + size > vma->vm_end || addr + size < addr) return -EINVAL;
  vma->vm_pgoff = pfn;
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

}  // namespace krevo

// Kernel page tables on demand (interim: only the allocation of a kernel page table for
// an empty directory entry).
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/page.h"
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
  if (addr < vma->start || addr + size > vma->end || addr + size < addr) return -EINVAL;
  vma->page_offset = pfn;
  vma->flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

}  // namespace krevo

// --- running a function over the entries of a range ---------------------------------------

namespace krevo {

// Kernel ranges only: the kernel's tables are made with __pte_alloc_kernel and need no
// lock, since each range belongs to its caller alone. User address spaces have no page
// tables yet (their owner refuses them with -EINVAL until then).
int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data) {
  unsigned long end = addr + size;
  if (WARN_ON(addr >= end)) return -EINVAL;
  if (mm != &init_mm) return -EINVAL;
  do {
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (next - 1 >= end - 1) next = end;
    pgd_t* pgd = &mm->pgd[addr >> PGDIR_SHIFT];
    if (pgd_none(pgd) && __pte_alloc_kernel(pgd, addr)) return -ENOMEM;
    page* table = virt_to_page(pgd->table);
    for (; addr != next; addr += PAGE_SIZE) {
      if (int err = fn(pte_offset_kernel(pgd, addr), table, addr, data)) return err;
    }
  } while (addr != end);
  return 0;
}

// Inserting kernel pages into user areas (interim: no user page tables exist to hold
// the entry; an address inside the area is accepted and nothing is mapped).
__attribute__((weak)) int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg) {
  if (addr < vma->start || addr >= vma->end || !pg) return -EFAULT;
  return 0;
}

}  // namespace krevo

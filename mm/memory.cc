// Page tables of address spaces: their allocation, the normal-page rule, the zero frames
// and the rate-limited report of corrupt entries.
#include <krevo/errno.h>
#include <krevo/dump_stack.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include <krevo/vmstat.h>
#include "page_alloc_internal.h"
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/page.h"
#include "asm/kmap_coherent.h"
#include "asm/pgtable.h"

namespace krevo {

// How much of a new address space's layout is randomised: 0 none, 1 stack and mappings,
// 2 the break as well.
int randomize_va_space = 2;

unsigned long zero_pfn;

int init_zero_pfn() {
  zero_pfn = __pa(reinterpret_cast<void*>(empty_zero_page)) >> PAGE_SHIFT;
  return 0;
}
core_initcall(init_zero_pfn);

pgd_t* pgd_offset(mm_struct* mm, unsigned long addr) { return &mm->pgd[addr >> PGDIR_SHIFT]; }

int __pte_alloc(mm_struct* mm, pgd_t* pgd, unsigned long) {
  page* table = alloc_page(GFP_KERNEL);
  if (!table) return -ENOMEM;
  memset(page_address(table), 0, PAGE_SIZE);
  inc_zone_page_state(table, NR_PAGETABLE);
  // The cleared table is seen before its address by the lock-free refill.
  smp_wmb();
  bool used = false;
  {
    SpinLockGuard g(mm->page_table_lock);
    if (pgd_none(pgd)) {
      atomic_inc(&mm->nr_ptes);
      pgd->table = static_cast<pte_t*>(page_address(table));
      used = true;
    }
  }
  if (!used) {
    dec_zone_page_state(table, NR_PAGETABLE);
    __free_page(table);
  }
  return 0;
}

int __pte_alloc_kernel(pgd_t* pgd, unsigned long) {
  unsigned long table = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
  if (!table) return -ENOMEM;
  smp_wmb();
  bool used = false;
  {
    SpinLockGuard g(init_mm.page_table_lock);
    if (pgd_none(pgd)) {
      pgd->table = reinterpret_cast<pte_t*>(table);
      used = true;
    }
  }
  // Another caller filled the entry meanwhile: its table stays.
  if (!used) free_pages(table, 0);
  return 0;
}

namespace {

// The rate limit of bad-entry reports: 60 a minute, then a count of what was left out.
unsigned long bad_pte_resume, bad_pte_nr_shown, bad_pte_nr_unshown;

}  // namespace

void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* pg) {
  if (bad_pte_nr_shown == 60) {
    if (time_before(jiffies, bad_pte_resume)) {
      bad_pte_nr_unshown++;
      return;
    }
    if (bad_pte_nr_unshown) {
      printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", bad_pte_nr_unshown);
      bad_pte_nr_unshown = 0;
    }
    bad_pte_nr_shown = 0;
  }
  if (bad_pte_nr_shown++ == 0) bad_pte_resume = jiffies + 60 * HZ;
  mm_struct* mm = vma->owner;
  pgd_t* pgd = pgd_offset(mm, addr);
  address_space* mapping = vma->file ? vma->file->mapping : nullptr;
  unsigned long index = vma->page_offset + ((addr - vma->start) >> PAGE_SHIFT);
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
         static_cast<unsigned long long>(pte.pte),
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pgd->table)));
  if (pg) dump_page_badflags(pg, "bad pte", 0);
  printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", reinterpret_cast<void*>(addr),
         vma->flags, static_cast<void*>(vma->anon_root), static_cast<void*>(mapping), index);
  auto fn = [](const void* f) { return const_cast<void*>(f); };
  printk(KERN_ALERT "file:%pD fault:%pf mmap:%pf readpage:%pf\n", static_cast<void*>(vma->file),
         vma->ops ? fn(reinterpret_cast<const void*>(vma->ops->fault)) : nullptr,
         vma->file && vma->file->fops ? fn(reinterpret_cast<const void*>(vma->file->fops->mmap)) : nullptr,
         nullptr);  // mappings have no read-page operation before the page cache
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte) {
  unsigned long pfn = pte_pfn(pte);
  if (unlikely(vma->flags & (VM_PFNMAP | VM_MIXEDMAP))) {
    if (vma->flags & VM_MIXEDMAP) return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
    unsigned long off = (addr - vma->start) >> PAGE_SHIFT;
    if (pfn == vma->page_offset + off) return nullptr;
    // Only a private copy inside a copy-on-write raw mapping has a page of its own.
    if ((vma->flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE) return nullptr;
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (unlikely(pfn > highest_memmap_pfn)) {
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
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

// Pinning user pages, the processor's entry points: the locked path for callers that may
// sleep, and a walk of the page tables with interrupts off for those that may not.
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/sched.h>
#include "asm/irqflags.h"
#include "asm/pgtable.h"
#include "asm/uaccess.h"

namespace krevo {

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages) {
  // No lock-free walk on this processor: the walk that may fault pages in.
  return static_cast<int>(get_user_pages_unlocked(start & PAGE_MASK, static_cast<unsigned long>(nr_pages) & 0xFFFFF,
                                                  pages, write ? GUP_WRITE : 0));
}

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages) {
  start &= PAGE_MASK;
  unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
  unsigned long end = start + len;
  if ((start | len | end) & get_fs()) return 0;
  mm_struct* mm = current->mm;
  int nr = 0;
  unsigned long flags;
  local_irq_save(flags);
  for (unsigned long addr = start; addr != end;) {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t* pgd = pgd_offset(mm, addr);
    if (pgd_none(pgd)) break;
    pte_t* ptep = pte_offset_map(pgd, addr);
    for (; addr != next; addr += PAGE_SIZE, ptep++) {
      pte_t pte{READ_ONCE(ptep->pte)};
      if (!pte_present(pte) || (write && !pte_write(pte))) goto done;
      // A raw frame (device registers, for one) has no page record to hold.
      page* pg = pfn_to_page(pte_pfn(pte));
      if (!pg) goto done;
      get_page(pg);
      SetPageReferenced(pg);
      pages[nr++] = pg;
    }
  }
done:
  local_irq_restore(flags);
  return nr;
}

}  // namespace krevo

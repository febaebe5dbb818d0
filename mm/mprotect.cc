// Changing the access rights of a range: the areas are split or merged to cover it
// exactly, their flags and entry protection change, and every present entry in the range
// is rewritten in place.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/cacheflush.h"
#include "asm/pgtable.h"
#include "asm/smp.h"

namespace krevo {

namespace {

// What a protection change keeps of an entry (frame, cache attribute, accessed,
// modified) and what it takes from the new protection.
constexpr u32 PAGE_CHG_MASK = 0xFFFFFE0C;
constexpr u32 PAGE_PROT_BITS = 0x1F3;
static_assert((PAGE_CHG_MASK & PAGE_PROT_BITS) == 0);

constexpr unsigned long PROT_SEM = 0x10, PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;

unsigned long change_pte_range(vm_area_struct* vma, pgd_t* pgd, unsigned long addr, unsigned long end, u32 newprot,
                               int dirty_accountable) {
  mm_struct* mm = vma->owner;
  unsigned long pages = 0;
  SpinLockGuard g(mm->page_table_lock);
  pte_t* pte = pte_offset_map(pgd, addr);
  for (; addr != end; pte++, addr += PAGE_SIZE) {
    pte_t old{READ_ONCE(pte->pte)};
    if (!pte_present(old)) continue;
    // Cleared first: an access meanwhile faults and waits for the lock.
    old = ptep_get_and_clear(mm, addr, pte);
    pte_t ptent{(old.pte & PAGE_CHG_MASK) | (newprot & PAGE_PROT_BITS)};
    if (dirty_accountable && pte_dirty(old)) ptent = pte_mkwrite(ptent);
    set_pte_at(mm, addr, pte, ptent);
    pages++;
  }
  return pages;
}

}  // namespace

unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end, u32 newprot,
                                int dirty_accountable, int) {
  BUG_ON(start >= end);
  flush_cache_range(vma, start, end);
  unsigned long pages = 0;
  for (unsigned long addr = start; addr != end;) {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t* pgd = pgd_offset(vma->owner, addr);
    if (!pgd_none(pgd)) {
      if (unlikely(pgd_bad(pgd)))
        pmd_clear_bad(pgd);
      else
        pages += change_pte_range(vma, pgd, addr, next, newprot, dirty_accountable);
    }
    addr = next;
  }
  if (pages) flush_tlb_range(vma, start, end);
  return pages;
}

int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start, unsigned long end,
                   unsigned long newflags) {
  mm_struct* mm = vma->owner;
  unsigned long oldflags = vma->flags;
  long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
  unsigned long charged = 0;
  if (newflags == oldflags) {
    *pprev = vma;
    return 0;
  }
  // Private memory becoming writable is charged now, on the changed part only.
  if (newflags & VM_WRITE) {
    if (!may_expand_vm(mm, newflags, static_cast<unsigned long>(nrpages)) &&
        may_expand_vm(mm, oldflags, static_cast<unsigned long>(nrpages)))
      return -ENOMEM;
    if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
      charged = static_cast<unsigned long>(nrpages);
      if (security_vm_enough_memory_mm(mm, nrpages)) return -ENOMEM;
      newflags |= VM_ACCOUNT;
    }
  }
  unsigned long pgoff = vma->page_offset + ((start - vma->start) >> PAGE_SHIFT);
  if (vm_area_struct* merged =
          vma_merge(mm, *pprev, start, end, newflags, vma->anon_root, vma->file, pgoff)) {
    vma = merged;
    *pprev = vma;
  } else {
    *pprev = vma;
    int error = 0;
    if (start != vma->start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->end) error = split_vma(mm, vma, end, 0);
    if (error) {
      if (charged) vm_unacct_memory(static_cast<long>(charged));
      return error;
    }
  }
  vma->flags = newflags;
  int dirty_accountable = vma_wants_writenotify(vma, vma->hw_prot);
  vma_set_page_prot(vma);
  change_protection(vma, start, end, vma->hw_prot, dirty_accountable, 0);
  // A locked private area made writable gets its copies now.
  if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
    (void)populate_vma_page_range(vma, start, end, nullptr);
  vm_stat_account(mm, oldflags, -nrpages);
  vm_stat_account(mm, newflags, nrpages);
  return 0;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot) {
  const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) return -EINVAL;
  const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);

  mm_struct* mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  long error = -ENOMEM;
  vm_area_struct* prev;
  vm_area_struct* vma = find_vma(mm, start);
  if (!vma) goto out;
  if (grows & PROT_GROWSDOWN) {
    if (vma->start >= end) goto out;
    start = vma->start;
    error = -EINVAL;
    if (!(vma->flags & VM_GROWSDOWN)) goto out;
  } else {
    if (vma->start > start) goto out;
    if (grows & PROT_GROWSUP) {
      error = -EINVAL;
      goto out;
    }
  }
  prev = start > vma->start ? vma : vma->prev;

  for (unsigned long nstart = start;;) {
    unsigned long rights = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
    if (rier && (vma->flags & VM_MAYEXEC)) rights |= PROT_EXEC;
    unsigned long newflags = rights | (vma->flags & ~(VM_READ | VM_WRITE | VM_EXEC));
    // Each right needs its "may" bit, four places higher.
    if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
      error = -EACCES;
      goto out;
    }
    unsigned long tmp = vma->end < end ? vma->end : end;
    error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) goto out;
    nstart = tmp;
    if (nstart < prev->end) nstart = prev->end;
    if (nstart >= end) goto out;
    vma = prev->next;
    if (!vma || vma->start != nstart) {
      error = -ENOMEM;
      goto out;
    }
  }
out:
  up_write(&mm->mmap_sem);
  return error;
}

}  // namespace krevo

// Pinning user pages: the walk that looks pages up in the page tables and faults missing
// or read-only ones in, its forms that may drop the map lock, population of ranges, and
// reading and writing other address spaces.
#include <krevo/errno.h>
#include <krevo/mm_fault.h>
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/task.h>
#include "asm/brcmstb.h"
#include "asm/cacheflush.h"
#include "asm/kmap_coherent.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"

namespace krevo {

namespace {

// The error number of a memory error on the page (EHWPOISON).
constexpr int kHwPoison = 168;

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

page* no_page_table(vm_area_struct* vma, unsigned flags) {
  // A hole of an area without a fault operation reads as zeros in a dump.
  if ((flags & GUP_DUMP) && (!vma->ops || !vma->ops->fault)) return ERR_PTR<page>(-EFAULT);
  return nullptr;
}

// A write may use the entry when it is writable, or when a forced write already broke
// copy-on-write and left the private copy modified.
bool can_follow_write_pte(pte_t pte, unsigned flags) {
  return pte_write(pte) || ((flags & GUP_FORCE) && (flags & GUP_COW) && pte_dirty(pte));
}

int check_vma_flags(vm_area_struct* vma, unsigned gup_flags) {
  if (!vma) return -EFAULT;
  unsigned long vm_flags = vma->flags;
  if (vm_flags & (VM_IO | VM_PFNMAP)) return -EFAULT;
  if (gup_flags & GUP_WRITE) {
    if (!(vm_flags & VM_WRITE) && (!(gup_flags & GUP_FORCE) || !is_cow_mapping(vm_flags))) return -EFAULT;
  } else if (!(vm_flags & VM_READ)) {
    if (!(gup_flags & GUP_FORCE) || !(vm_flags & VM_MAYREAD)) return -EFAULT;
  }
  return 0;
}

// The lowest page of a stack area not joined to a stack area below: left alone when
// populating.
bool stack_guard_page_start(vm_area_struct* vma, unsigned long addr) {
  if (!(vma->flags & VM_GROWSDOWN) || addr != vma->start) return false;
  vm_area_struct* prev = vma->prev;
  return !(prev && prev->end == addr && (prev->flags & VM_GROWSDOWN));
}

// 0 when the page is there now (look it up again), -ENOENT to skip the address, -EBUSY
// when the fault released the map lock, or the error.
int faultin_page(vm_area_struct* vma, unsigned long address, unsigned* flags, int* nonblocking) {
  if ((*flags & GUP_MLOCK) && !(*flags & GUP_POPULATE)) return -ENOENT;
  if ((*flags & GUP_POPULATE) && stack_guard_page_start(vma, address)) return -ENOENT;
  unsigned fault_flags = 0;
  if (*flags & GUP_WRITE) fault_flags |= FLT_WRITE;
  if (*flags & GUP_REMOTE) fault_flags |= FLT_FOREIGN;
  if (nonblocking) fault_flags |= FLT_MAY_RETRY;
  if (*flags & GUP_NOWAIT) fault_flags |= FLT_MAY_RETRY | FLT_NO_WAIT;
  if (*flags & GUP_TRIED) fault_flags |= FLT_RETRIED;
  int ret = handle_mm_fault(vma, address, fault_flags);
  if (ret & FR_ERROR) {
    if (ret & FR_OOM) return -ENOMEM;
    if (ret & (FR_POISON | FR_POISON_LARGE)) return (*flags & GUP_POISON) ? -kHwPoison : -EFAULT;
    if (ret & (FR_SIGBUS | FR_SIGSEGV)) return -EFAULT;
    BUG();
  }
  if (ret & FR_RETRY) {
    if (nonblocking) *nonblocking = 0;
    return -EBUSY;
  }
  // The copy is private: later lookups may take the read-only, modified entry.
  if ((ret & FR_WROTE) && !(vma->flags & VM_WRITE)) *flags |= GUP_COW;
  return 0;
}

long __get_user_pages(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                      page** pages, vm_area_struct** vmas, int* nonblocking) {
  if (!nr_pages) return 0;
  if (!(gup_flags & GUP_FORCE)) gup_flags |= GUP_NUMA;
  long i = 0;
  vm_area_struct* vma = nullptr;
  do {
    if (!vma || start >= vma->end) {
      vma = find_extend_vma(mm, start);
      // Reserved memory mapped by a driver is reached even through raw-frame areas; a
      // write only through an area that may be written, so that a forced write to a
      // copy-on-write area gets its private copy.
      bool offer = !(gup_flags & GUP_WRITE) || (vma && (vma->flags & VM_WRITE));
      if (offer && bmem_get_page(mm, vma, start, pages ? &pages[i] : nullptr) == 0) {
        if (vmas) vmas[i] = vma;
        i++;
        start += PAGE_SIZE;
        if (!--nr_pages) return i;
        continue;
      }
      if (int err = check_vma_flags(vma, gup_flags)) return i ? i : err;
    }
    page* pg;
    for (;;) {
      if (fatal_signal_pending(current)) return i ? i : -ERESTARTSYS;
      cond_resched();
      unsigned page_mask;
      pg = follow_page_mask(vma, start, gup_flags, &page_mask);
      if (pg) break;
      int ret = faultin_page(vma, start, &gup_flags, nonblocking);
      if (ret == 0) continue;
      if (ret == -EBUSY) return i;
      if (ret != -ENOENT) return i ? i : ret;
      break;
    }
    if (pg && IS_ERR(pg)) {
      if (PTR_ERR(pg) != -EEXIST) return i ? i : PTR_ERR(pg);
    } else if (pg && pages) {
      pages[i] = pg;
      if (PageAnon(pg)) __flush_anon_page(pg, start);
      __flush_dcache_page(pg);
    }
    if (vmas) vmas[i] = vma;
    i++;
    start += PAGE_SIZE;
  } while (--nr_pages);
  return i;
}

long __get_user_pages_locked(mm_struct* mm, unsigned long start, unsigned long nr_pages, page** pages,
                             vm_area_struct** vmas, int* locked, bool notify_drop, unsigned flags) {
  if (locked) {
    BUG_ON(vmas);
    BUG_ON(*locked != 1);
  }
  if (pages) flags |= GUP_PIN;
  long pages_done = 0;
  bool lock_dropped = false;
  for (;;) {
    long ret = __get_user_pages(mm, start, nr_pages, flags, pages, vmas, locked);
    if (!locked || !pages) return ret;
    if (!*locked) {
      BUG_ON(ret < 0);
      BUG_ON(static_cast<unsigned long>(ret) >= nr_pages);
    }
    if (ret > 0) {
      nr_pages -= static_cast<unsigned long>(ret);
      pages_done += ret;
      if (!nr_pages) break;
    }
    if (*locked) {
      if (!pages_done) pages_done = ret;
      break;
    }
    // The fault released the lock: one page again with the lock retaken.
    pages += ret;
    start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
    *locked = 1;
    lock_dropped = true;
    down_read(&mm->mmap_sem);
    ret = __get_user_pages(mm, start, 1, flags | GUP_TRIED, pages, nullptr, nullptr);
    if (ret != 1) {
      BUG_ON(ret > 1);
      if (!pages_done) pages_done = ret;
      break;
    }
    nr_pages--;
    pages_done++;
    if (!nr_pages) break;
    pages++;
    start += PAGE_SIZE;
  }
  // The caller must know its critical section was broken.
  if (notify_drop && lock_dropped && *locked) {
    up_read(&mm->mmap_sem);
    *locked = 0;
  }
  return pages_done;
}

}  // namespace

page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned flags, unsigned* page_mask) {
  *page_mask = 0;
  mm_struct* mm = vma->owner;
  pgd_t* pgd = pgd_offset(mm, address);
  if (pgd_none(pgd) || unlikely(pgd_bad(pgd))) return no_page_table(vma, flags);
  SpinLockGuard g(mm->page_table_lock);
  pte_t* ptep = pte_offset_map(pgd, address);
  pte_t pte = *ptep;
  if (!pte_present(pte)) return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
  if ((flags & GUP_WRITE) && !can_follow_write_pte(pte, flags)) return nullptr;
  page* pg = vm_normal_page(vma, address, pte);
  if (!pg) {
    if (flags & GUP_DUMP) return ERR_PTR<page>(-EFAULT);
    if (is_zero_pfn(pte_pfn(pte))) {
      pg = pfn_to_page(pte_pfn(pte));
    } else {
      // A raw frame has no page to pin.
      if (flags & GUP_PIN) return ERR_PTR<page>(-EFAULT);
      if (flags & GUP_TOUCH) {
        pte_t entry = pte_mkyoung(pte);
        if (flags & GUP_WRITE) entry = pte_mkdirty(entry);
        if (entry.pte != pte.pte) {
          set_pte_at(mm, address, ptep, entry);
          __update_tlb(vma, address, entry);
        }
      }
      return ERR_PTR<page>(-EEXIST);
    }
  }
  if (flags & GUP_PIN) get_page(pg);
  if (flags & GUP_TOUCH) {
    if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageDirty(pg)) set_page_dirty(pg);
    mark_page_accessed(pg);
  }
  if ((flags & GUP_MLOCK) && (vma->flags & VM_LOCKED) && pg->mapping && trylock_page(pg)) {
    mlock_vma_page(pg);
    unlock_page(pg);
  }
  return pg;
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages,
                    vm_area_struct** vmas) {
  return __get_user_pages_locked(current->mm, start, nr_pages, pages, vmas, nullptr, false, gup_flags | GUP_TOUCH);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages,
                           int* locked) {
  return __get_user_pages_locked(current->mm, start, nr_pages, pages, nullptr, locked, true, gup_flags | GUP_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags) {
  mm_struct* mm = current->mm;
  int locked = 1;
  down_read(&mm->mmap_sem);
  long ret = __get_user_pages_locked(mm, start, nr_pages, pages, nullptr, &locked, false, gup_flags | GUP_TOUCH);
  if (locked) up_read(&mm->mmap_sem);
  return ret;
}

long get_user_pages_remote(task_struct*, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                           unsigned gup_flags, page** pages, vm_area_struct** vmas, int* locked) {
  return __get_user_pages_locked(mm, start, nr_pages, pages, vmas, locked, true,
                                 gup_flags | GUP_TOUCH | GUP_REMOTE);
}

int fixup_user_fault(task_struct*, mm_struct* mm, unsigned long address, unsigned fault_flags, bool* unlocked) {
  if (unlocked) fault_flags |= FLT_MAY_RETRY;
  for (;;) {
    vm_area_struct* vma = find_extend_vma(mm, address);
    if (!vma || address < vma->start) return -EFAULT;
    if (!(vma->flags & ((fault_flags & FLT_WRITE) ? VM_WRITE : VM_READ))) return -EFAULT;
    int ret = handle_mm_fault(vma, address, fault_flags);
    if (ret & FR_ERROR) {
      if (ret & FR_OOM) return -ENOMEM;
      if (ret & (FR_POISON | FR_POISON_LARGE)) return -kHwPoison;
      if (ret & (FR_SIGBUS | FR_SIGSEGV)) return -EFAULT;
      BUG();
    }
    if (!(ret & FR_RETRY)) return 0;
    down_read(&mm->mmap_sem);
    if (fault_flags & FLT_RETRIED) return 0;
    if (unlocked) *unlocked = true;
    fault_flags = (fault_flags & ~FLT_MAY_RETRY) | FLT_RETRIED;
  }
}

page* get_dump_page(unsigned long addr) {
  vm_area_struct* vma;
  page* pg;
  if (__get_user_pages(current->mm, addr, 1, GUP_FORCE | GUP_DUMP | GUP_PIN, &pg, &vma, nullptr) < 1) return nullptr;
  flush_cache_page(vma, addr, page_to_pfn(pg));
  return pg;
}

long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking) {
  unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
  unsigned gup_flags = GUP_TOUCH | GUP_MLOCK | GUP_POPULATE;
  if (vma->flags & VM_LOCKONFAULT) gup_flags &= ~GUP_POPULATE;
  // Copy-on-write is broken now; shared mappings are not dirtied.
  if ((vma->flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) gup_flags |= GUP_WRITE;
  if (vma->flags & (VM_READ | VM_WRITE | VM_EXEC)) gup_flags |= GUP_FORCE;
  return __get_user_pages(vma->owner, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) {
  mm_struct* mm = current->mm;
  unsigned long end = start + len, nend;
  int locked = 0;
  long ret = 0;
  vm_area_struct* vma = nullptr;
  for (unsigned long nstart = start; nstart < end; nstart = nend) {
    // The lock may have gone inside a fault: the area is looked up again then.
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, nstart);
    } else if (nstart >= vma->end) {
      vma = vma->next;
    }
    if (!vma || vma->start >= end) break;
    nend = end < vma->end ? end : vma->end;
    if (vma->flags & (VM_IO | VM_PFNMAP)) continue;
    if (nstart < vma->start) nstart = vma->start;
    ret = populate_vma_page_range(vma, nstart, nend, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        ret = 0;
        continue;
      }
      break;
    }
    nend = nstart + (static_cast<unsigned long>(ret) << PAGE_SHIFT);
    ret = 0;
  }
  if (locked) up_read(&mm->mmap_sem);
  return static_cast<int>(ret);
}

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned gup_flags) {
  char* b = static_cast<char*>(buf);
  int done = 0;
  down_read(&mm->mmap_sem);
  while (done < len) {
    page* pg;
    vm_area_struct* vma;
    if (get_user_pages_remote(nullptr, mm, addr, 1, gup_flags, &pg, &vma, nullptr) < 1) break;
    int offset = static_cast<int>(addr & (PAGE_SIZE - 1));
    int bytes = static_cast<int>(PAGE_SIZE) - offset;
    if (bytes > len - done) bytes = len - done;
    char* kaddr = static_cast<char*>(kmap(pg));
    if (gup_flags & GUP_WRITE) {
      copy_to_user_page(vma, pg, addr, kaddr + offset, b + done, static_cast<unsigned long>(bytes));
      set_page_dirty(pg);
    } else {
      copy_from_user_page(vma, pg, addr, b + done, kaddr + offset, static_cast<unsigned long>(bytes));
    }
    kunmap(pg);
    put_page(pg);
    done += bytes;
    addr += static_cast<unsigned long>(bytes);
  }
  up_read(&mm->mmap_sem);
  return done;
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned gup_flags) {
  mm_struct* mm = get_task_mm(tsk);
  if (!mm) return 0;
  int ret = access_remote_vm(mm, addr, buf, len, gup_flags);
  mmput(mm);
  return ret;
}

}  // namespace krevo

// Page tables of address spaces: their allocation, the normal-page rule, the zero frames
// and the rate-limited report of corrupt entries; page faults; frames and pages put into
// areas and single-entry lookups.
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
#include "asm/cacheflush.h"
#include "asm/smp.h"
#include "asm/tlbflush.h"
#include "asm/uaccess.h"
#include <krevo/debugfs.h>
#include <krevo/highmem.h>
#include <krevo/mm_fault.h>
#include <krevo/mmu_gather.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/swap.h>
#include <krevo/swapops.h>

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

// --- page faults ------------------------------------------------------------------------

namespace krevo {

unsigned long fault_around_bytes = 65536;

namespace {

constexpr int kFaultStop = FR_ERROR | FR_DONE | FR_RETRY;

void rss_add(mm_struct* mm, int member, int n) { atomic_add(n, &mm->rss_stat[member]); }
int file_counter(page* pg) { return PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES; }

// Takes the page lock, waiting for it (nobody sleeps on a page yet: the holder releases
// it shortly).
void lock_page_waiting(page* pg) {
  while (!trylock_page(pg)) cpu_relax();
}

// The zero page of the address's colour, with the area's protection.
pte_t zero_entry(vm_area_struct* area, unsigned long addr) {
  return pfn_pte(zero_pfn + ((addr & zero_page_mask) >> PAGE_SHIFT), area->hw_prot);
}

// The entry of a new private page: dirty, and writable when the area allows writes.
pte_t private_entry(vm_area_struct* area, page* pg) {
  pte_t e = pte_mkdirty(pfn_pte(page_to_pfn(pg), area->hw_prot));
  return (area->flags & VM_WRITE) ? pte_mkwrite(e) : e;
}

// A cleared page for the user address: written back from the data cache when its kernel
// address has another colour; up to date once the clearing is visible.
page* alloc_zeroed_user_page(unsigned long addr) {
  page* pg = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (!pg) return nullptr;
  clear_user_page(page_address(pg), addr, pg);
  smp_wmb();
  __SetPageUptodate(pg);
  return pg;
}

void free_spare_table(fault_context* fc) {
  page* table = virt_to_page(fc->spare_table);
  dec_zone_page_state(table, NR_PAGETABLE);
  __free_page(table);
  fc->spare_table = nullptr;
}

void lock_entry(fault_context* fc) {
  fc->entry_lock = &fc->area->owner->page_table_lock;
  spin_lock(fc->entry_lock);
  fc->entry = pte_offset_map(fc->dir_slot, fc->fault_address);
}

void unlock_entry(fault_context* fc) {
  spin_unlock(fc->entry_lock);
  fc->entry = nullptr;
}

int do_anonymous_page(fault_context* fc) {
  vm_area_struct* area = fc->area;
  mm_struct* mm = area->owner;
  const unsigned long addr = fc->fault_address;
  if (area->flags & VM_SHARED) return FR_SIGBUS;
  // One unmapped page stays below every stack area.
  if ((area->flags & VM_GROWSDOWN) && addr == area->start) {
    vm_area_struct* prev = area->prev;
    if (prev && prev->end == addr) {
      if (!(prev->flags & VM_GROWSDOWN)) return FR_SIGSEGV;
    } else if (expand_downwards(area, addr - PAGE_SIZE)) {
      return FR_SIGSEGV;
    }
  }
  if (pgd_none(fc->dir_slot) && __pte_alloc(mm, fc->dir_slot, addr)) return FR_OOM;
  if (!(fc->fault_flags & FLT_WRITE)) {
    // No reference or map count is taken for the zero page.
    pte_t e = zero_entry(area, addr);
    lock_entry(fc);
    if (pte_none(*fc->entry)) {
      set_pte_at(mm, addr, fc->entry, e);
      __update_tlb(area, addr, e);
    }
    unlock_entry(fc);
    return 0;
  }
  if (anon_vma_prepare(area)) return FR_OOM;
  page* pg = alloc_zeroed_user_page(addr);
  if (!pg) return FR_OOM;
  pte_t e = private_entry(area, pg);
  lock_entry(fc);
  if (!pte_none(*fc->entry)) {
    unlock_entry(fc);
    put_page(pg);
    return 0;
  }
  rss_add(mm, MM_ANONPAGES, 1);
  page_add_new_anon_rmap(pg, area, addr, false);
  lru_cache_add_active_or_unevictable(pg, area);
  set_pte_at(mm, addr, fc->entry, e);
  __update_tlb(area, addr, e);
  unlock_entry(fc);
  return 0;
}

// Calls the area's fault operation: the page it returns holds a reference and is locked.
int __do_fault(fault_context* fc) {
  int ret = fc->area->ops->fault(fc->area, fc);
  if (ret & (kFaultStop | FR_COPIED)) return ret;
  if (!(ret & FR_LOCKED)) lock_page_waiting(fc->result_page);
  return ret;
}

// Maps the cached pages around the address that the area's map_pages finds, within the
// fault-around window, the area and the page table of the address.
int do_fault_around(fault_context* fc) {
  vm_area_struct* area = fc->area;
  const unsigned long address = fc->fault_address;
  const unsigned long nr = READ_ONCE(fault_around_bytes) >> PAGE_SHIFT;
  const unsigned long start = max(address & ~(nr * PAGE_SIZE - 1), area->start);
  const unsigned long off = ((address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
  const unsigned long first = fc->file_index - off;
  unsigned long last = first - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
  last = min(last, ((area->end - area->start) >> PAGE_SHIFT) + area->page_offset - 1);
  last = min(last, first + nr - 1);
  if (pgd_none(fc->dir_slot)) {
    page* table = alloc_page(GFP_KERNEL);
    if (!table) return 0;
    memset(page_address(table), 0, PAGE_SIZE);
    inc_zone_page_state(table, NR_PAGETABLE);
    fc->spare_table = static_cast<pte_t*>(page_address(table));
    smp_wmb();
  }
  fc->fault_address = start;
  area->ops->map_pages(fc, first, last);
  int ret = 0;
  if (fc->entry) {
    if (!pte_none(*pte_offset_map(fc->dir_slot, address))) ret = FR_DONE;
    spin_unlock(fc->entry_lock);
  }
  fc->fault_address = address;
  fc->entry = nullptr;
  return ret;
}

int do_read_fault(fault_context* fc) {
  if (fc->area->ops->map_pages && (fault_around_bytes >> PAGE_SHIFT) > 1) {
    if (int ret = do_fault_around(fc)) return ret;
  }
  int ret = __do_fault(fc);
  if (ret & kFaultStop) return ret;
  ret |= finish_fault(fc);
  unlock_page(fc->result_page);
  // Otherwise the reference belongs to the new entry.
  if (ret & kFaultStop) put_page(fc->result_page);
  return ret;
}

int do_cow_fault(fault_context* fc) {
  vm_area_struct* area = fc->area;
  if (anon_vma_prepare(area)) return FR_OOM;
  fc->copy_target = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (!fc->copy_target) return FR_OOM;
  int ret = __do_fault(fc);
  if (ret & kFaultStop) {
    put_page(fc->copy_target);
    return ret;
  }
  if (ret & FR_COPIED) return ret;
  copy_user_highpage(fc->copy_target, fc->result_page, fc->fault_address, area);
  __SetPageUptodate(fc->copy_target);
  ret |= finish_fault(fc);
  unlock_page(fc->result_page);
  put_page(fc->result_page);
  if (ret & kFaultStop) put_page(fc->copy_target);
  return ret;
}

int do_shared_fault(fault_context* fc) {
  vm_area_struct* area = fc->area;
  int ret = __do_fault(fc);
  if (ret & kFaultStop) return ret;
  page* pg = fc->result_page;
  if (area->ops->page_mkwrite) {
    unlock_page(pg);
    int told = do_page_mkwrite(fc);
    if (!told || (told & (FR_ERROR | FR_DONE))) {
      put_page(pg);
      return told;
    }
  }
  ret |= finish_fault(fc);
  if (ret & kFaultStop) {
    unlock_page(pg);
    put_page(pg);
    return ret;
  }
  fault_dirty_shared_page(area, pg);
  return ret;
}

int do_fault(fault_context* fc) {
  vm_area_struct* area = fc->area;
  int ret;
  if (!area->ops->fault) ret = FR_SIGBUS;
  else if (!(fc->fault_flags & FLT_WRITE)) ret = do_read_fault(fc);
  else if (!(area->flags & VM_SHARED)) ret = do_cow_fault(fc);
  else ret = do_shared_fault(fc);
  if (fc->spare_table) free_spare_table(fc);
  return ret;
}

// Gives the present entry (lock held, released here) the accessed bit and, for a write,
// the dirty and writable bits the area allows.
void wp_page_reuse(fault_context* fc) {
  vm_area_struct* area = fc->area;
  const unsigned long addr = fc->fault_address;
  flush_cache_page(area, addr, pte_pfn(fc->seen_entry));
  pte_t e = pte_mkdirty(pte_mkyoung(fc->seen_entry));
  if (area->flags & VM_WRITE) e = pte_mkwrite(e);
  if (ptep_set_access_flags(area, addr, fc->entry, e, 1)) __update_tlb(area, addr, e);
  unlock_entry(fc);
}

// An entry that is present: a write to an entry without write goes to the write-protect
// fault; otherwise the entry is made young (and dirty for a write).
int handle_present_entry(fault_context* fc) {
  vm_area_struct* area = fc->area;
  const unsigned long addr = fc->fault_address;
  const bool write = fc->fault_flags & FLT_WRITE;
  lock_entry(fc);
  if (fc->entry->pte != fc->seen_entry.pte) {
    unlock_entry(fc);
    return 0;
  }
  pte_t e = fc->seen_entry;
  if (write) {
    if (!pte_write(e)) return do_wp_page(fc);
    e = pte_mkdirty(e);
  }
  e = pte_mkyoung(e);
  if (ptep_set_access_flags(area, addr, fc->entry, e, write)) {
    __update_tlb(area, addr, e);
  } else if (write) {
    // A spurious fault: the TLB still holds the old translation.
    flush_tlb_page(area, addr);
  }
  unlock_entry(fc);
  return 0;
}

// Fills a copy of a raw frame from the user address; zeros when the frame cannot be read.
void copy_raw_frame(page* to, unsigned long addr) {
  void* kaddr = page_address(to);
  pagefault_disable();
  size_t left = __copy_from_user_inatomic(kaddr, reinterpret_cast<const void __user*>(addr), PAGE_SIZE);
  pagefault_enable();
  if (left) clear_page(kaddr);
  __flush_dcache_page(to);
}

}  // namespace

int do_page_mkwrite(fault_context* fc) {
  page* pg = fc->result_page;
  const unsigned saved = fc->fault_flags;
  fc->fault_flags = FLT_WRITE | FLT_NOTIFY_WRITE;
  int ret = fc->area->ops->page_mkwrite(fc->area, fc);
  fc->fault_flags = saved;
  if (ret & (FR_ERROR | FR_DONE | FR_LOCKED)) return ret;
  lock_page_waiting(pg);
  if (!pg->mapping) {
    // Truncated meanwhile: the fault is simply taken again.
    unlock_page(pg);
    return 0;
  }
  return ret | FR_LOCKED;
}

void fault_dirty_shared_page(vm_area_struct* area, page* pg) {
  const bool told = area->ops && area->ops->page_mkwrite;
  set_page_dirty(pg);
  unlock_page(pg);
  // No backing device throttles dirtiers yet (the dirty limits are 0), so the writer
  // goes on at once.
  if (!told && area->file) file_update_time(area->file);
}

int alloc_set_pte(fault_context* fc, mem_cgroup*, page* pg) {
  vm_area_struct* area = fc->area;
  mm_struct* mm = area->owner;
  const bool write = fc->fault_flags & FLT_WRITE;
  if (!fc->entry) {
    if (pgd_none(fc->dir_slot)) {
      if (fc->spare_table) {
        SpinLockGuard g(mm->page_table_lock);
        // Another thread may have installed a table meanwhile: then the spare stays.
        if (pgd_none(fc->dir_slot)) {
          atomic_inc(&mm->nr_ptes);
          fc->dir_slot->table = fc->spare_table;
          fc->spare_table = nullptr;
        }
      } else if (__pte_alloc(mm, fc->dir_slot, fc->fault_address)) {
        return FR_OOM;
      }
    }
    lock_entry(fc);
  }
  if (!pte_none(*fc->entry)) return FR_DONE;
  pte_t e = pfn_pte(page_to_pfn(pg), area->hw_prot);
  if (write) {
    e = pte_mkdirty(e);
    if (area->flags & VM_WRITE) e = pte_mkwrite(e);
  }
  if (write && !(area->flags & VM_SHARED)) {
    rss_add(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(pg, area, fc->fault_address, false);
    lru_cache_add_active_or_unevictable(pg, area);
  } else {
    rss_add(mm, file_counter(pg), 1);
    page_add_file_rmap(pg, false);
  }
  set_pte_at(mm, fc->fault_address, fc->entry, e);
  __update_tlb(area, fc->fault_address, e);
  return 0;
}

int finish_fault(fault_context* fc) {
  const bool private_write = (fc->fault_flags & FLT_WRITE) && !(fc->area->flags & VM_SHARED);
  int ret = alloc_set_pte(fc, fc->charge_group, private_write ? fc->copy_target : fc->result_page);
  if (fc->entry) unlock_entry(fc);
  return ret;
}

int finish_mkwrite_fault(fault_context* fc) {
  WARN_ON_ONCE(!(fc->area->flags & VM_SHARED));
  lock_entry(fc);
  if (fc->entry->pte != fc->seen_entry.pte) {
    unlock_entry(fc);
    return FR_DONE;
  }
  wp_page_reuse(fc);
  return 0;
}

int wp_page_copy(fault_context* fc) {
  vm_area_struct* area = fc->area;
  mm_struct* mm = area->owner;
  page* old = fc->result_page;
  const unsigned long addr = fc->fault_address;
  page* fresh = nullptr;
  if (!anon_vma_prepare(area)) {
    if (is_zero_pfn(pte_pfn(fc->seen_entry))) {
      fresh = alloc_zeroed_user_page(addr);
    } else if ((fresh = alloc_page(GFP_HIGHUSER_MOVABLE))) {
      if (old) copy_user_highpage(fresh, old, addr, area);
      else copy_raw_frame(fresh, addr);
      __SetPageUptodate(fresh);
    }
  }
  if (!fresh) {
    if (old) put_page(old);
    return FR_OOM;
  }
  bool copied = false;
  lock_entry(fc);
  if (fc->entry->pte == fc->seen_entry.pte) {
    if (!old) {
      rss_add(mm, MM_ANONPAGES, 1);
    } else if (!PageAnon(old)) {
      rss_add(mm, file_counter(old), -1);
      rss_add(mm, MM_ANONPAGES, 1);
    }
    flush_cache_page(area, addr, pte_pfn(fc->seen_entry));
    pte_t e = private_entry(area, fresh);
    // No processor may still write through the old translation once another sees the
    // new page; the old page's map count drops only after the entry points elsewhere.
    ptep_clear_flush(area, addr, fc->entry);
    page_add_new_anon_rmap(fresh, area, addr, false);
    lru_cache_add_active_or_unevictable(fresh, area);
    set_pte_at(mm, addr, fc->entry, e);
    __update_tlb(area, addr, e);
    if (old) {
      page_remove_rmap(old, false);
      put_page(old);  // the old entry's reference
    }
    copied = true;
  }
  unlock_entry(fc);
  if (!copied) put_page(fresh);
  if (old) {
    if (copied && (area->flags & VM_LOCKED)) {
      lock_page_waiting(old);
      if (PageMlocked(old)) clear_page_mlock(old);
      unlock_page(old);
    }
    put_page(old);
  }
  return copied ? FR_WROTE : 0;
}

int do_wp_page(fault_context* fc) {
  vm_area_struct* area = fc->area;
  page* pg = vm_normal_page(area, fc->fault_address, fc->seen_entry);
  fc->result_page = pg;
  const bool shared_writable = (area->flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
  if (!pg) {
    // A raw frame or a zero frame.
    if (!shared_writable) {
      unlock_entry(fc);
      return wp_page_copy(fc);
    }
    if (area->ops && area->ops->frame_mkwrite) {
      unlock_entry(fc);
      fc->fault_flags |= FLT_NOTIFY_WRITE;
      int ret = area->ops->frame_mkwrite(area, fc);
      if (ret & (FR_ERROR | FR_DONE)) return ret;
      return finish_mkwrite_fault(fc);
    }
    wp_page_reuse(fc);
    return FR_WROTE;
  }
  if (PageAnon(pg)) {
    if (!trylock_page(pg)) {
      get_page(pg);
      spin_unlock(fc->entry_lock);
      lock_page_waiting(pg);
      spin_lock(fc->entry_lock);
      if (fc->entry->pte != fc->seen_entry.pte) {
        unlock_page(pg);
        unlock_entry(fc);
        put_page(pg);
        return 0;
      }
      put_page(pg);
    }
    int total = 0;
    if (reuse_swap_page(pg, &total)) {
      // The survivor of a fork owns the page: reverse mapping need not search the parent.
      if (total == 1) page_move_anon_rmap(pg, area);
      unlock_page(pg);
      wp_page_reuse(fc);
      return FR_WROTE;
    }
    unlock_page(pg);
  } else if (shared_writable) {
    get_page(pg);
    if (area->ops && area->ops->page_mkwrite) {
      unlock_entry(fc);
      int told = do_page_mkwrite(fc);
      if (!told || (told & (FR_ERROR | FR_DONE))) {
        put_page(pg);
        return told;
      }
      if (finish_mkwrite_fault(fc) & FR_DONE) {
        unlock_page(pg);
        put_page(pg);
        return FR_DONE;
      }
    } else {
      wp_page_reuse(fc);
      lock_page_waiting(pg);
    }
    fault_dirty_shared_page(area, pg);
    put_page(pg);
    return FR_WROTE;
  }
  get_page(pg);
  unlock_entry(fc);
  return wp_page_copy(fc);
}

int do_swap_page(fault_context* fc) {
  vm_area_struct* area = fc->area;
  mm_struct* mm = area->owner;
  const unsigned long addr = fc->fault_address;
  const swp_entry_t slot = pte_to_swp_entry(fc->seen_entry);
  int ret = 0;
  page* pg = lookup_swap_cache(slot);
  if (!pg) {
    pg = swapin_readahead(slot, GFP_HIGHUSER_MOVABLE, area, addr);
    if (!pg) {
      // Another thread may have mapped it meanwhile.
      SpinLockGuard g(mm->page_table_lock);
      return pte_offset_map(fc->dir_slot, addr)->pte == fc->seen_entry.pte ? FR_OOM : 0;
    }
    ret = FR_MAJOR;
    count_vm_event(PGMAJFAULT);
  }
  lock_page_waiting(pg);
  if (!PageSwapCache(pg) || page_private(pg) != slot.val) {
    unlock_page(pg);
    put_page(pg);
    return ret;
  }
  lock_entry(fc);
  if (fc->entry->pte != fc->seen_entry.pte || !PageUptodate(pg)) {
    if (fc->entry->pte == fc->seen_entry.pte) ret = FR_SIGBUS;
    unlock_entry(fc);
    unlock_page(pg);
    put_page(pg);
    return ret;
  }
  rss_add(mm, MM_ANONPAGES, 1);
  rss_add(mm, MM_SWAPENTS, -1);
  pte_t e = pfn_pte(page_to_pfn(pg), area->hw_prot);
  int exclusive = 0;
  // Asked while the page still counts in its slot and not yet in the map count.
  if ((fc->fault_flags & FLT_WRITE) && reuse_swap_page(pg, nullptr)) {
    e = private_entry(area, pg);
    fc->fault_flags &= ~FLT_WRITE;
    ret |= FR_WROTE;
    exclusive = RMAP_EXCLUSIVE;
  }
  set_pte_at(mm, addr, fc->entry, e);
  fc->seen_entry = e;
  do_page_add_anon_rmap(pg, area, addr, exclusive);
  swap_free(slot);
  if (nr_swap_pages * 2 < total_swap_pages || (area->flags & VM_LOCKED) || PageMlocked(pg))
    try_to_free_swap(pg);
  unlock_page(pg);
  if (fc->fault_flags & FLT_WRITE) {
    ret |= do_wp_page(fc);
    if (ret & FR_ERROR) ret &= FR_ERROR;
    return ret;
  }
  __update_tlb(area, addr, e);
  unlock_entry(fc);
  return ret;
}

int handle_mm_fault(vm_area_struct* area, unsigned long address, unsigned flags) {
  __set_current_state(TASK_RUNNING);
  count_vm_event(PGFAULT);
  mm_struct* mm = area->owner;
  fault_context fc{};
  fc.area = area;
  fc.fault_flags = flags;
  fc.alloc_mask = area->file && area->file->mapping ? (area->file->mapping->gfp_mask | __GFP_IO | __GFP_FS)
                                                     : GFP_KERNEL;
  fc.file_index = area->page_offset + ((address - area->start) >> PAGE_SHIFT);
  fc.fault_address = address & PAGE_MASK;
  fc.dir_slot = pgd_offset(mm, address);
  if (!pgd_none(fc.dir_slot)) fc.seen_entry.pte = READ_ONCE(pte_offset_map(fc.dir_slot, address)->pte);
  int ret;
  if (pte_none(fc.seen_entry)) ret = area->ops ? do_fault(&fc) : do_anonymous_page(&fc);
  else if (!pte_present(fc.seen_entry)) ret = do_swap_page(&fc);
  else ret = handle_present_entry(&fc);
  // A kernel thread borrowing a space the out-of-memory reaper is taking apart must not
  // see pages the reaper has already dropped.
  if ((current->flags & PF_KTHREAD) && !(ret & FR_ERROR) && (mm->flags & MMF_UNSTABLE)) ret = FR_SIGBUS;
  return ret;
}

// --- the fault-around size and its debug file ---

int fault_around_bytes_get(void*, u64* val) {
  *val = fault_around_bytes;
  return 0;
}

int fault_around_bytes_set(void*, u64 val) {
  if (val / PAGE_SIZE > PTRS_PER_PTE) return -EINVAL;
  if (val >= 2 * PAGE_SIZE) {
    u64 p = 1;
    while (p <= val / 2) p <<= 1;
    fault_around_bytes = static_cast<unsigned long>(p);
  } else {
    fault_around_bytes = PAGE_SIZE;
  }
  return 0;
}

namespace {
const simple_attr_ops fault_around_bytes_fops = {fault_around_bytes_get, fault_around_bytes_set, "%llu\n"};
}  // namespace

int fault_around_debugfs() {
  if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
    pr_warn("Failed to create fault_around_bytes in debugfs\n");
  return 0;
}
late_initcall(fault_around_debugfs);

}  // namespace krevo

namespace krevo {

// --- frames and pages put into areas, and single-entry lookups --------------------------

namespace {

// A frame has a page record when it lies below 0x800000 in a section with a page map.
bool frame_has_page(unsigned long pfn) { return pfn < 0x800000ul && pfn_valid(pfn); }

int insert_page(vm_area_struct* area, unsigned long addr, page* pg, u32 prot) {
  mm_struct* mm = area->owner;
  if (PageAnon(pg)) return -EINVAL;
  __flush_dcache_page(pg);
  spinlock_t* ptl;
  pte_t* ptep = __get_locked_pte(mm, addr, &ptl);
  if (!ptep) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_none(*ptep)) {
    get_page(pg);
    rss_add(mm, file_counter(pg), 1);
    page_add_file_rmap(pg, false);
    set_pte_at(mm, addr, ptep, pfn_pte(page_to_pfn(pg), prot));
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

int insert_frame(vm_area_struct* area, unsigned long addr, unsigned long pfn, u32 prot) {
  spinlock_t* ptl;
  pte_t* ptep = __get_locked_pte(area->owner, addr, &ptl);
  if (!ptep) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_none(*ptep)) {
    pte_t e = pfn_pte(pfn, prot);
    set_pte_at(area->owner, addr, ptep, e);
    __update_tlb(area, addr, e);
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

bool outside(const vm_area_struct* area, unsigned long addr) { return addr < area->start || addr >= area->end; }

}  // namespace

pte_t* __get_locked_pte(mm_struct* mm, unsigned long addr, spinlock_t** ptl) {
  pgd_t* slot = pgd_offset(mm, addr);
  if (pgd_none(slot) && __pte_alloc(mm, slot, addr)) return nullptr;
  *ptl = &mm->page_table_lock;
  spin_lock(*ptl);
  return pte_offset_map(slot, addr);
}

int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot) {
  const unsigned long end = addr + PAGE_ALIGN(size);
  mm_struct* mm = vma->owner;
  // A copy-on-write area is mapped whole, so that vm_normal_page tells its linear raw
  // frames (frame = page_offset + index) from private copies made later.
  if ((vma->flags & (VM_MAYWRITE | VM_SHARED)) == VM_MAYWRITE) {
    if (addr != vma->start || end != vma->end) return -EINVAL;
    vma->page_offset = pfn;
  }
  vma->flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  BUG_ON(addr >= end);
  flush_cache_range(vma, addr, end);
  const unsigned long first = addr;
  do {
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (next - 1 >= end - 1) next = end;
    pgd_t* slot = pgd_offset(mm, addr);
    if (pgd_none(slot) && __pte_alloc(mm, slot, addr)) return -ENOMEM;
    SpinLockGuard g(mm->page_table_lock);
    for (; addr != next; addr += PAGE_SIZE) {
      pte_t* ptep = pte_offset_map(slot, addr);
      BUG_ON(!pte_none(*ptep));
      set_pte_at(mm, addr, ptep, pfn_pte(pfn + ((addr - first) >> PAGE_SHIFT), static_cast<u32>(prot)));
    }
  } while (addr != end);
  return 0;
}

int vm_iomap_memory(vm_area_struct* vma, unsigned long start, unsigned long len) {
  if (start + len < start) return -EINVAL;
  len += start & ~PAGE_MASK;
  unsigned long pfn = start >> PAGE_SHIFT;
  unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
  if (vma->page_offset > pages) return -EINVAL;
  pfn += vma->page_offset;
  pages -= vma->page_offset;
  unsigned long area_len = vma->end - vma->start;
  if ((area_len >> PAGE_SHIFT) > pages) return -EINVAL;
  return remap_pfn_range(vma, vma->start, pfn, area_len, vma->hw_prot);
}

int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg) {
  if (outside(vma, addr)) return -EFAULT;
  if (!page_count(pg)) return -EINVAL;
  if (!(vma->flags & VM_MIXEDMAP)) {
    BUG_ON(!rwsem_is_locked(&vma->owner->mmap_sem));
    BUG_ON(vma->flags & VM_PFNMAP);
    vma->flags |= VM_MIXEDMAP;
  }
  return insert_page(vma, addr, pg, vma->hw_prot);
}

int vm_insert_pfn_prot(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot) {
  const unsigned long kinds = vma->flags & (VM_PFNMAP | VM_MIXEDMAP);
  BUG_ON(kinds != VM_PFNMAP && kinds != VM_MIXEDMAP);
  BUG_ON((vma->flags & VM_PFNMAP) && (vma->flags & (VM_MAYWRITE | VM_SHARED)) == VM_MAYWRITE);
  BUG_ON((vma->flags & VM_MIXEDMAP) && frame_has_page(pfn));
  if (outside(vma, addr)) return -EFAULT;
  return insert_frame(vma, addr, pfn, prot);
}

int vm_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn) {
  return vm_insert_pfn_prot(vma, addr, pfn, vma->hw_prot);
}

int vm_insert_mixed(vm_area_struct* vma, unsigned long addr, unsigned long pfn) {
  BUG_ON(!(vma->flags & VM_MIXEDMAP));
  if (outside(vma, addr)) return -EFAULT;
  if (frame_has_page(pfn)) return insert_page(vma, addr, pfn_to_page(pfn), vma->hw_prot);
  return insert_frame(vma, addr, pfn, vma->hw_prot);
}

int follow_pte_pmd(mm_struct* mm, unsigned long address, pte_t** ptepp, pgd_t** pmdpp, spinlock_t** ptlp) {
  pgd_t* slot = pgd_offset(mm, address);
  if (pgd_none(slot) || pgd_bad(slot)) return -EINVAL;
  spin_lock(&mm->page_table_lock);
  pte_t* ptep = pte_offset_map(slot, address);
  if (!pte_present(*ptep)) {
    spin_unlock(&mm->page_table_lock);
    return -EINVAL;
  }
  *ptepp = ptep;
  if (pmdpp) *pmdpp = slot;
  *ptlp = &mm->page_table_lock;
  return 0;
}

int follow_pfn(vm_area_struct* vma, unsigned long address, unsigned long* pfn) {
  if (!(vma->flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  pte_t* ptep;
  spinlock_t* ptl;
  if (int ret = follow_pte_pmd(vma->owner, address, &ptep, nullptr, &ptl)) return ret;
  *pfn = pte_pfn(*ptep);
  spin_unlock(ptl);
  return 0;
}

void print_vma_addr(const char* prefix, unsigned long ip) {
  if (preempt_count()) return;
  mm_struct* mm = current->mm;
  if (!mm) return;
  down_read(&mm->mmap_sem);
  vm_area_struct* vma = find_vma(mm, ip);
  if (vma && vma->file) {
    if (char* buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL))) {
      char* p = file_path(vma->file, buf, PAGE_SIZE);
      if (IS_ERR(p)) p = const_cast<char*>("?");
      if (const char* slash = strrchr(p, '/')) p = const_cast<char*>(slash + 1);
      printk("%s%s[%lx+%lx]", prefix, p, vma->start, vma->end - vma->start);
      free_page(reinterpret_cast<unsigned long>(buf));
    }
  }
  up_read(&mm->mmap_sem);
}

// --- running a function over the entries of a range ---------------------------------------

// The kernel's tables need no lock: each kernel range belongs to its caller alone.
int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data) {
  unsigned long end = addr + size;
  if (WARN_ON(addr >= end)) return -EINVAL;
  const bool kernel = mm == &init_mm;
  do {
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (next - 1 >= end - 1) next = end;
    pgd_t* pgd = kernel ? &mm->pgd[addr >> PGDIR_SHIFT] : pgd_offset(mm, addr);
    if (pgd_none(pgd) && (kernel ? __pte_alloc_kernel(pgd, addr) : __pte_alloc(mm, pgd, addr))) return -ENOMEM;
    page* table = virt_to_page(pgd->table);
    if (!kernel) spin_lock(&mm->page_table_lock);
    int err = 0;
    for (; addr != next && !err; addr += PAGE_SIZE) err = fn(pte_offset_kernel(pgd, addr), table, addr, data);
    if (!kernel) spin_unlock(&mm->page_table_lock);
    if (err) return err;
  } while (addr != end);
  return 0;
}

}  // namespace krevo

// --- Copying entries at fork, removing them in batches, freeing page tables ---------------

namespace krevo {

namespace {

// The resident counter a mapped page is counted in.
int mm_counter(page* pg) {
  if (PageAnon(pg)) return MM_ANONPAGES;
  return PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

void add_mm_rss_vec(mm_struct* mm, const int* rss) {
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (rss[i]) atomic_add(rss[i], &mm->rss_stat[i]);
}

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// Copies one entry into the child; a swap entry whose slot count needs a continuation
// page is returned (the walk stops there), else 0.
unsigned long copy_one_pte(mm_struct* dst_mm, mm_struct* src_mm, pte_t* dst_pte, pte_t* src_pte,
                           vm_area_struct* vma, unsigned long addr, int* rss) {
  pte_t pte = *src_pte;
  unsigned long flags = vma->flags;
  if (unlikely(!pte_present(pte))) {
    swp_entry_t entry = pte_to_swp_entry(pte);
    if (swap_duplicate(entry) < 0) return entry.val;
    if (unlikely(list_empty(&dst_mm->mmlist))) {
      SpinLockGuard g(mmlist_lock);
      if (list_empty(&dst_mm->mmlist)) list_add(&dst_mm->mmlist, &src_mm->mmlist);
    }
    rss[MM_SWAPENTS]++;
    set_pte_at(dst_mm, addr, dst_pte, pte);
    return 0;
  }
  // Private writable memory: both sides lose write, so the first write copies.
  if (is_cow_mapping(flags)) {
    pte = pte_wrprotect(pte);
    set_pte_at(src_mm, addr, src_pte, pte);
  }
  // A shared page starts clean in the child.
  if (flags & VM_SHARED) pte = pte_mkclean(pte);
  pte = pte_mkold(pte);
  if (page* pg = vm_normal_page(vma, addr, pte)) {
    get_page(pg);
    atomic_inc(&pg->_mapcount);
    rss[mm_counter(pg)]++;
  }
  set_pte_at(dst_mm, addr, dst_pte, pte);
  return 0;
}

int copy_pte_range(mm_struct* dst_mm, mm_struct* src_mm, pgd_t* dst_pgd, pgd_t* src_pgd, vm_area_struct* vma,
                   unsigned long addr, unsigned long end) {
  for (;;) {
    int rss[NR_MM_COUNTERS] = {};
    swp_entry_t entry{0};
    if (pgd_none(dst_pgd) && __pte_alloc(dst_mm, dst_pgd, addr)) return -ENOMEM;
    pte_t* dst_pte = pte_offset_map(dst_pgd, addr);
    pte_t* src_pte = pte_offset_map(src_pgd, addr);
    // The child's lock first, then the parent's.
    spin_lock(&dst_mm->page_table_lock);
    spin_lock(&src_mm->page_table_lock);
    int progress = 0;
    do {
      if (progress >= 32) {
        progress = 0;
        if (need_resched()) break;
      }
      if (pte_none(*src_pte)) {
        progress++;
        continue;
      }
      entry.val = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
      if (entry.val) break;
      progress += 8;
    } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
    spin_unlock(&src_mm->page_table_lock);
    add_mm_rss_vec(dst_mm, rss);
    spin_unlock(&dst_mm->page_table_lock);
    cond_resched();
    if (entry.val && add_swap_count_continuation(entry, GFP_KERNEL) < 0) return -ENOMEM;
    if (addr == end) return 0;
  }
}

void tlb_reset_range(mmu_gather* tlb) {
  if (tlb->fullmm) {
    tlb->start = tlb->end = ~0ul;
  } else {
    tlb->start = TASK_SIZE;
    tlb->end = 0;
  }
}

void tlb_adjust_range(mmu_gather* tlb, unsigned long addr, unsigned long size) {
  if (addr < tlb->start) tlb->start = addr;
  if (addr + size > tlb->end) tlb->end = addr + size;
}

// The TLB no longer reaches anything the gather holds.
void tlb_flush_mmu_tlbonly(mmu_gather* tlb) {
  if (!tlb->end) return;
  flush_tlb_mm(tlb->mm);
  tlb_reset_range(tlb);
}

// Releases the batched pages (the TLB was flushed before).
void tlb_flush_mmu_free(mmu_gather* tlb) {
  for (gather_batch* batch = &tlb->local; batch && batch->nr; batch = batch->next) {
    free_pages_and_swap_cache(batch->pages(), static_cast<int>(batch->nr));
    batch->nr = 0;
  }
  tlb->active = &tlb->local;
}

bool tlb_next_batch(mmu_gather* tlb) {
  gather_batch* batch = tlb->active;
  if (batch->next) {
    tlb->active = batch->next;
    return true;
  }
  if (tlb->batch_count == MAX_GATHER_BATCH_COUNT) return false;
  batch = static_cast<gather_batch*>(reinterpret_cast<void*>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0)));
  if (!batch) return false;
  tlb->batch_count++;
  batch->next = nullptr;
  batch->nr = 0;
  batch->max = MAX_GATHER_BATCH;
  tlb->active->next = batch;
  tlb->active = batch;
  return true;
}

// Removes the entries of one directory slot's part of [addr, end).
unsigned long zap_pte_range(mmu_gather* tlb, vm_area_struct* vma, pgd_t* pgd, unsigned long addr,
                            unsigned long end, const unmap_filter* filter) {
  mm_struct* mm = tlb->mm;
  for (;;) {
    int rss[NR_MM_COUNTERS] = {};
    bool force_flush = false;
    spin_lock(&mm->page_table_lock);
    pte_t* pte = pte_offset_map(pgd, addr);
    do {
      pte_t ptent = *pte;
      if (pte_none(ptent)) continue;
      if (pte_present(ptent)) {
        page* pg = vm_normal_page(vma, addr, ptent);
        if (filter && filter->only_mapping && pg && page_rmapping(pg) != filter->only_mapping) continue;
        // A dirty file page the caller must not write back stays mapped as it is: its
        // entry, map count and reference are untouched.
        if (filter && filter->keep_dirty && pg && !PageAnon(pg) && pte_dirty(ptent)) continue;
        ptent = ptep_get_and_clear(mm, addr, pte);
        tlb_adjust_range(tlb, addr, PAGE_SIZE);
        if (!pg) continue;
        if (!PageAnon(pg)) {
          if (pte_dirty(ptent)) {
            force_flush = true;
            set_page_dirty(pg);
          }
          if (pte_young(ptent) && !(vma->flags & VM_SEQ_READ)) mark_page_accessed(pg);
        }
        rss[mm_counter(pg)]--;
        page_remove_rmap(pg, false);
        if (unlikely(page_mapcount(pg) < 0)) print_bad_pte(vma, addr, ptent, pg);
        if (unlikely(__tlb_remove_page_size(tlb, pg, PAGE_SIZE))) {
          force_flush = true;
          addr += PAGE_SIZE;
          break;
        }
        continue;
      }
      if (filter && !filter->drop_swap) continue;
      rss[MM_SWAPENTS]--;
      if (unlikely(!free_swap_and_cache(pte_to_swp_entry(ptent)))) print_bad_pte(vma, addr, ptent, nullptr);
      (void)ptep_get_and_clear(mm, addr, pte);
    } while (pte++, addr += PAGE_SIZE, addr != end);
    add_mm_rss_vec(mm, rss);
    // Dirty pages are not written back while a TLB may still write to them: the flush
    // comes before the lock goes.
    if (force_flush) tlb_flush_mmu_tlbonly(tlb);
    spin_unlock(&mm->page_table_lock);
    if (!force_flush) return addr;
    tlb_flush_mmu_free(tlb);
    if (addr == end) return addr;
  }
}

void unmap_single_vma(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end,
                      const unmap_filter* filter) {
  if (start < vma->start) start = vma->start;
  if (end > vma->end) end = vma->end;
  if (start >= end) return;
  unmap_page_range(tlb, vma, start, end, filter);
}

}  // namespace

// With no swap cache the gathered pages are released together with their references.
__attribute__((weak)) void free_pages_and_swap_cache(page** pages, int nr) { release_pages(pages, nr, false); }

int copy_page_range(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma) {
  // File pages are faulted in again on demand.
  if (!(vma->flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_root) return 0;
  unsigned long addr = vma->start, end = vma->end;
  do {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t* src_pgd = pgd_offset(src_mm, addr);
    if (pgd_none(src_pgd)) continue;
    if (unlikely(pgd_bad(src_pgd))) {
      pmd_clear_bad(src_pgd);
      continue;
    }
    if (copy_pte_range(dst_mm, src_mm, pgd_offset(dst_mm, addr), src_pgd, vma, addr, next)) return -ENOMEM;
  } while (addr = pgd_addr_end(addr, end), addr != end);
  return 0;
}

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  tlb->fullmm = !(start | (end + 1));
  tlb->need_flush_all = 0;
  tlb->local.next = nullptr;
  tlb->local.nr = 0;
  tlb->local.max = MMU_GATHER_BUNDLE;
  tlb->active = &tlb->local;
  tlb->batch_count = 0;
  tlb->page_size = 0;
  tlb_reset_range(tlb);
}

void tlb_flush_mmu(mmu_gather* tlb) {
  tlb_flush_mmu_tlbonly(tlb);
  tlb_flush_mmu_free(tlb);
}

void tlb_finish_mmu(mmu_gather* tlb, unsigned long, unsigned long) {
  tlb_flush_mmu(tlb);
  gather_batch* next;
  for (gather_batch* batch = tlb->local.next; batch; batch = next) {
    next = batch->next;
    free_pages(reinterpret_cast<unsigned long>(batch), 0);
  }
  tlb->local.next = nullptr;
}

bool __tlb_remove_page_size(mmu_gather* tlb, page* pg, unsigned) {
  gather_batch* batch = tlb->active;
  batch->pages()[batch->nr++] = pg;
  if (batch->nr == batch->max && !tlb_next_batch(tlb)) return true;
  return false;
}

void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      const unmap_filter* filter) {
  BUG_ON(addr >= end);
  if (!tlb->fullmm) flush_cache_range(vma, vma->start, vma->end);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t* pgd = pgd_offset(vma->owner, addr);
    if (!pgd_none(pgd)) {
      if (unlikely(pgd_bad(pgd)))
        pmd_clear_bad(pgd);
      else
        zap_pte_range(tlb, vma, pgd, addr, next, filter);
    }
    cond_resched();
    addr = next;
  } while (addr != end);
}

void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end) {
  for (; vma && vma->start < end; vma = vma->next) unmap_single_vma(tlb, vma, start, end, nullptr);
}

void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size, const unmap_filter* filter) {
  mm_struct* mm = vma->owner;
  unsigned long end = start + size;
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  for (; vma && vma->start < end; vma = vma->next) unmap_single_vma(&tlb, vma, start, end, filter);
  tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(vm_area_struct* vma, unsigned long start, unsigned long size,
                           const unmap_filter* filter) {
  mm_struct* mm = vma->owner;
  unsigned long end = start + size;
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  unmap_single_vma(&tlb, vma, start, end, filter);
  tlb_finish_mmu(&tlb, start, end);
}

int zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size) {
  if (address < vma->start || address + size > vma->end || !(vma->flags & VM_PFNMAP)) return -1;
  zap_page_range_single(vma, address, size, nullptr);
  return 0;
}

void unmap_mapping_range(address_space* mapping, long long holebegin, long long holelen, int even_cows) {
  unsigned long first = static_cast<unsigned long>(holebegin >> PAGE_SHIFT);
  unsigned long count = static_cast<unsigned long>((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // A hole reaching past the last page index (a length of 0 among them) covers the rest.
  if (static_cast<unsigned long long>(holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT > 0xFFFFFFFFull)
    count = 0ul - first;
  unmap_filter filter{};
  filter.only_mapping = even_cows ? nullptr : mapping;
  filter.first_page = first;
  filter.last_page = first + count - 1;
  if (filter.last_page < first) filter.last_page = ~0ul;
  WriteSemGuard g(mapping->i_mmap_rwsem);
  if (RB_EMPTY_ROOT(&mapping->i_mmap)) return;
  vm_area_struct* vma;
  vma_interval_tree_foreach(vma, &mapping->i_mmap, filter.first_page, filter.last_page) {
    unsigned long a = vma->page_offset, b = a + ((vma->end - vma->start) >> PAGE_SHIFT) - 1;
    unsigned long from = a > filter.first_page ? a : filter.first_page;
    unsigned long to = b < filter.last_page ? b : filter.last_page;
    zap_page_range_single(vma, vma->start + ((from - a) << PAGE_SHIFT), (to - from + 1) << PAGE_SHIFT, &filter);
  }
}

void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
  addr &= PGDIR_MASK;
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  if (ceiling) {
    ceiling &= PGDIR_MASK;
    if (!ceiling) return;
  }
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;
  mm_struct* mm = tlb->mm;
  do {
    unsigned long next = pgd_addr_end(addr, end);
    pgd_t* pgd = pgd_offset(mm, addr);
    if (!pgd_none(pgd)) {
      if (unlikely(pgd_bad(pgd))) {
        pmd_clear_bad(pgd);
      } else {
        page* table = virt_to_page(pgd->table);
        pgd->table = invalid_pte_table;
        tlb_adjust_range(tlb, addr, PAGE_SIZE);
        dec_zone_page_state(table, NR_PAGETABLE);
        if (__tlb_remove_page_size(tlb, table, PAGE_SIZE)) tlb_flush_mmu(tlb);
        atomic_dec(&mm->nr_ptes);
      }
    }
    addr = next;
  } while (addr != end);
}

void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling) {
  while (vma) {
    vm_area_struct* next = vma->next;
    unsigned long addr = vma->start;
    // Hidden from reverse mapping and truncation before its tables go.
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    while (next && next->start <= vma->end + PGDIR_SIZE) {
      vma = next;
      next = vma->next;
      unlink_anon_vmas(vma);
      unlink_file_vma(vma);
    }
    free_pgd_range(tlb, addr, vma->end, floor, next ? next->start : ceiling);
    vma = next;
  }
}

void update_hiwater_rss(mm_struct* mm) {
  unsigned long rss = 0;
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (i != MM_SWAPENTS) rss += static_cast<unsigned long>(atomic_read(&mm->rss_stat[i]));
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

}  // namespace krevo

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
#include "asm/cacheflush.h"
#include "asm/smp.h"
#include <krevo/mmu_gather.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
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
    unsigned long next = pgd_addr_end(addr, end);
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

// With no swap cache every page is released with its reference.
__attribute__((weak)) void free_pages_and_swap_cache(page** pages, int nr) {
  for (int i = 0; i < nr; i++) put_page(pages[i]);
}

// Without LRU lists a page's use is its referenced flag.
__attribute__((weak)) void mark_page_accessed(page* pg) { SetPageReferenced(pg); }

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

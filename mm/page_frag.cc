// Page fragments, exact-size allocations and page-range services on the buddy
// allocator.
#include <krevo/page_frag.h>
#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mmzone.h>
#include <krevo/percpu.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/vmstat.h>
#include "asm/irqflags.h"
#include "page_alloc_internal.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(managed_page_count_lock);

// A page handed out by an allocation that ignored the watermarks carries all ones in
// `index`.
bool page_is_pfmemalloc(const page* p) { return p->index == ~0ul; }

page* page_frag_cache_refill(page_frag_cache* nc, gfp_t gfp) {
  page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC,
                        PAGE_FRAG_CACHE_MAX_ORDER);
  nc->size = static_cast<u16>(p ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE);
  if (!p) p = alloc_pages(gfp, 0);
  nc->va = p ? page_address(p) : nullptr;
  return p;
}

// Frees a block whose last reference is gone through the block free path.
void free_frag_block(page* p) { __free_pages_ok(p, compound_order(p)); }

}  // namespace

void* page_frag_alloc(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp) {
  // Larger than any block: refused.
  if (unlikely(fragsz > PAGE_FRAG_CACHE_MAX_SIZE)) return nullptr;
  int offset;
  if (unlikely(!nc->va)) {
  refill:
    page* p = page_frag_cache_refill(nc, gfp);
    if (!p) return nullptr;
    unsigned size = nc->size;
    // The cache takes every reference a block can hand out at once.
    atomic_add(static_cast<int>(size - 1), &p->_refcount);
    nc->pfmemalloc = page_is_pfmemalloc(p);
    nc->pagecnt_bias = size;
    nc->offset = static_cast<u16>(size);
  }
  offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
  if (unlikely(offset < 0)) {
    page* p = virt_to_page(nc->va);
    if (atomic_sub_return(static_cast<int>(nc->pagecnt_bias), &p->_refcount) != 0) goto refill;
    // Every fragment is back: reuse the block from its end.
    unsigned size = nc->size;
    set_page_count(p, static_cast<int>(size));
    nc->pagecnt_bias = size;
    offset = static_cast<int>(size) - static_cast<int>(fragsz);
    if (offset < 0) {
      // Larger than a block: refused, and the block stays whole in the cache.
      nc->offset = static_cast<u16>(size);
      return nullptr;
    }
  }
  nc->pagecnt_bias--;
  nc->offset = static_cast<u16>(offset);
  return static_cast<char*>(nc->va) + offset;
}

void page_frag_free(void* addr) {
  page* p = compound_head(virt_to_page(addr));
  if (unlikely(put_page_testzero(p))) free_frag_block(p);
}

void __page_frag_cache_drain(page* p, unsigned int count) {
  if (atomic_sub_return(static_cast<int>(count), &p->_refcount) != 0) return;
  if (compound_order(p) == 0)
    free_hot_cold_page(p, false);
  else
    free_frag_block(p);
}

void split_page(page* p, unsigned int order) {
  BUG_ON(PageCompound(p));
  BUG_ON(!page_ref_count(p));
  for (unsigned long i = 1; i < (1ul << order); i++) init_page_count(p + i);
}

void* make_alloc_exact(unsigned long addr, unsigned order, size_t size) {
  if (addr) {
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    split_page(virt_to_page(reinterpret_cast<void*>(addr)), order);
    for (; used < alloc_end; used += PAGE_SIZE) free_page(used);
  }
  return reinterpret_cast<void*>(addr);
}

void* alloc_pages_exact(size_t size, gfp_t gfp) {
  unsigned order = get_order(size);
  return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp) {
  unsigned order = get_order(size);
  page* p = alloc_pages_node(nid, gfp, order);
  if (!p) return nullptr;
  return make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size);
}

void free_pages_exact(void* virt, size_t size) {
  unsigned long addr = reinterpret_cast<unsigned long>(virt);
  for (unsigned long end = addr + PAGE_ALIGN(size); addr < end; addr += PAGE_SIZE) free_page(addr);
}

void adjust_managed_page_count(page* p, long count) {
  SpinLockGuard g(managed_page_count_lock);
  page_zone(p)->managed_pages += static_cast<unsigned long>(count);
  totalram_pages += static_cast<unsigned long>(count);
}

void free_reserved_page(page* p) {
  ClearPageReserved(p);
  init_page_count(p);
  __free_page(p);
  adjust_managed_page_count(p, 1);
}

unsigned long free_reserved_area(void* start, void* end, int poison, const char* s) {
  unsigned long pos = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
  unsigned long stop = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
  unsigned long pages = 0;
  for (; pos < stop; pos += PAGE_SIZE, pages++) {
    void* direct = reinterpret_cast<void*>(pos);
    if (static_cast<unsigned>(poison) <= 0xFF) memset(direct, poison, PAGE_SIZE);
    free_reserved_page(virt_to_page(direct));
  }
  if (pages && s) pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
  return pages;
}

bool is_free_buddy_page(page* p) {
  zone* z = page_zone(p);
  unsigned long pfn = page_to_pfn(p);
  SpinLockIrqSave g(z->lock);
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    page* head = p - (pfn & ((1ul << order) - 1));
    if (PageBuddy(head) && page_private(head) >= order) return true;
  }
  return false;
}

int __isolate_free_page(page* p, unsigned int order) {
  BUG_ON(!PageBuddy(p));
  zone* z = page_zone(p);
  int mt = get_pageblock_migratetype(p);
  unsigned long watermark = min_wmark_pages(z) + (1ul << order);
  if (!zone_watermark_ok(z, 0, watermark, 0, 0)) return 0;
  __mod_zone_freepage_state(z, -(1 << order), mt);
  list_del(&p->lru);
  z->free_area[order].nr_free--;
  __ClearPageBuddy(p);
  set_page_private(p, 0);
  // A block of at least half a page block: its page blocks become movable.
  if (order >= pageblock_order - 1) {
    page* endpage = p + (1ul << order) - 1;
    for (; p < endpage; p += pageblock_nr_pages)
      if (get_pageblock_migratetype(p) != MIGRATE_HIGHATOMIC) set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  }
  return 1 << order;
}

bool has_unmovable_pages(zone* z, page* p, int count) {
  if (zone_idx(z) == ZONE_MOVABLE) return false;
  if (get_pageblock_migratetype(p) == MIGRATE_MOVABLE) return false;
  unsigned long pfn = page_to_pfn(p);
  int found = 0;
  for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
    unsigned long check = pfn + iter;
    if (!pfn_valid(check)) continue;
    page* cur = pfn_to_page(check);
    if (!page_ref_count(cur)) {
      if (PageBuddy(cur)) iter += (1ul << page_private(cur)) - 1;
      continue;
    }
    if (!PageLRU(compound_head(cur))) found++;
    if (found > count) return true;
  }
  return false;
}

bool is_pageblock_removable_nolock(page* p) {
  zone* z = page_zone(p);
  if (!zone_spans_pfn(z, page_to_pfn(p))) return false;
  return !has_unmovable_pages(z, p, 0);
}

void zone_pcp_reset(zone* z) {
  unsigned long flags;
  local_irq_save(flags);
  if (z->pageset != boot_pageset.ptr()) {
    unsigned cpu;
    for_each_online_cpu(cpu) drain_zonestat(z, zone_pageset(z, cpu));
    free_percpu(z->pageset);
    z->pageset = boot_pageset.ptr();
  }
  local_irq_restore(flags);
}

}  // namespace krevo

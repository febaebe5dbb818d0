// The buddy page allocator: free lists per order and migrate type in each zone, per-CPU
// lists of single pages, the watermark tests, the fast and slow allocation paths and the
// free paths, with the page checks and the bad-page report.
#include <krevo/cpumask.h>
#include <krevo/cpuset.h>
#include <krevo/mutex.h>
#include <krevo/dump_stack.h>
#include <krevo/highmem.h>
#include "asm/irqflags.h"
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/memcontrol.h>
#include <krevo/mm.h>
#include <krevo/oom.h>
#include <krevo/percpu.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/ratelimit.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include "page_alloc_internal.h"

namespace krevo {

gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
int page_group_by_mobility_disabled;
unsigned long totalram_pages, totalreserve_pages, totalcma_pages;
unsigned long vm_total_pages;

const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

DEFINE_PER_CPU(per_cpu_pageset, boot_pageset);

compound_page_dtor* const compound_page_dtors[NR_COMPOUND_DTORS] = {nullptr, free_compound_page};

namespace {

// Migrate types to fall back on, in order, ended by MIGRATE_TYPES.
constexpr int fallbacks[MIGRATE_TYPES][4] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_TYPES},
};

inline unsigned long buddy_index(unsigned long page_idx, unsigned order) { return page_idx ^ (1ul << order); }

}  // namespace

// ---- Page blocks ----

namespace {

unsigned long* get_pageblock_bitmap(unsigned long pfn) { return __pfn_to_section(pfn)->pageblock_flags; }
unsigned long pfn_to_bitidx(unsigned long pfn) {
  return ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

}  // namespace

unsigned long get_pfnblock_flags_mask(const page*, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  unsigned long* bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word = READ_ONCE(bitmap[bitidx / 32]);
  // Bits are numbered from the most significant end of each word.
  return (word >> (31 - bitidx % 32 - end_bitidx)) & mask;
}

void set_pfnblock_flags_mask(page*, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask) {
  unsigned long* bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long* word = &bitmap[bitidx / 32];
  unsigned long shift = 31 - bitidx % 32 - end_bitidx;
  mask <<= shift;
  flags <<= shift;
  unsigned long old = READ_ONCE(*word);
  while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
}

void set_pageblock_migratetype(page* p, int migratetype) {
  if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES) migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(p, static_cast<unsigned long>(migratetype), page_to_pfn(p), PB_migrate_end,
                          MIGRATETYPE_MASK);
}

int gfpflags_to_migratetype(gfp_t f) {
  if (page_group_by_mobility_disabled) return MIGRATE_UNMOVABLE;
  return static_cast<int>((f & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

page* __pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z) {
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn - 1)) return nullptr;
  page* start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != z) return nullptr;
  page* end_page = pfn_to_page(end_pfn - 1);
  if (!page_zone_id_equal(start_page, end_page)) return nullptr;
  return start_page;
}

void set_zone_contiguous(zone* z) {
  unsigned long block_start_pfn = z->start_pfn;
  unsigned long block_end_pfn = (block_start_pfn & ~(pageblock_nr_pages - 1)) + pageblock_nr_pages;
  for (; block_start_pfn < zone_end_pfn(z); block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    block_end_pfn = min(block_end_pfn, zone_end_pfn(z));
    if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z)) return;
  }
  z->contiguous = true;
}

void clear_zone_contiguous(zone* z) { z->contiguous = false; }

// ---- Compound pages ----

void prep_compound_page(page* p, unsigned order) {
  unsigned long nr = 1ul << order;
  set_compound_page_dtor(p, COMPOUND_PAGE_DTOR);
  set_compound_order(p, order);
  __SetPageHead(p);
  for (unsigned long i = 1; i < nr; i++) {
    page* t = p + i;
    set_page_count(t, 0);
    t->mapping = reinterpret_cast<address_space*>(TAIL_MAPPING);
    set_compound_head(t, p);
  }
  atomic_set(compound_mapcount_ptr(p), -1);
}

void free_compound_page(page* p) { __free_pages_ok(p, compound_order(p)); }

// ---- Bad pages ----

bad_page_ratelimit bad_page_state;

void bad_page(page* p, const char* reason, unsigned long bad_flags) {
  if (bad_page_state.nr_shown == 60) {
    if (time_before(jiffies, bad_page_state.resume)) {
      bad_page_state.nr_unshown++;
      goto out;
    }
    if (bad_page_state.nr_unshown) {
      pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_state.nr_unshown);
      bad_page_state.nr_unshown = 0;
    }
    bad_page_state.nr_shown = 0;
  }
  if (bad_page_state.nr_shown++ == 0) bad_page_state.resume = jiffies + 60 * HZ;
  pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
  dump_page_badflags(p, reason, bad_flags);
  bad_flags &= p->flags;
  if (bad_flags) pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
  print_modules();
  dump_stack();
out:
  page_mapcount_reset(p);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

namespace {

// Checks of a page leaving the allocator (prep) or entering it (free); false, after the
// report, for a bad one.
bool check_page(page* p, bool at_free) {
  const char* reason = nullptr;
  unsigned long bad_flags = 0;
  unsigned long mask = at_free ? PAGE_FLAGS_CHECK_AT_FREE : PAGE_FLAGS_CHECK_AT_PREP;
  if (likely(atomic_read(&p->_mapcount) == -1 && !p->mapping && page_ref_count(p) == 0 &&
             !(p->flags & mask) && !p->mem_cgroup_))
    return true;
  if (unlikely(atomic_read(&p->_mapcount) != -1)) reason = "nonzero mapcount";
  if (unlikely(p->mapping)) reason = "non-NULL mapping";
  if (unlikely(page_ref_count(p) != 0)) reason = at_free ? "nonzero _refcount" : "nonzero _count";
  if (unlikely(p->flags & mask)) {
    reason = at_free ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" : "PAGE_FLAGS_CHECK_AT_PREP flag set";
    bad_flags = mask;
  }
  if (unlikely(p->mem_cgroup_)) reason = "page still charged to cgroup";
  bad_page(p, reason, bad_flags);
  return false;
}

inline bool free_pages_check(page* p) { return check_page(p, true); }
inline bool check_new_page(page* p) { return check_page(p, false); }

// Clears what a freed page may carry; false when the page is bad.
bool free_pages_prepare(page* p, unsigned order) {
  bool good = true;
  if (order) {
    bool compound = PageCompound(p);
    for (unsigned long i = 1; i < (1ul << order); i++) {
      page* t = p + i;
      if (compound) {
        t->mapping = nullptr;
        clear_compound_head(t);
      }
      if (!free_pages_check(t)) {
        good = false;
        continue;
      }
      t->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    }
    if (compound) {
      __ClearPageHead(p);
      p[1].lru.prev = nullptr;  // compound_dtor and compound_order
    }
  }
  if (reinterpret_cast<uintptr_t>(p->mapping) & PAGE_MAPPING_FLAGS) p->mapping = nullptr;
  if (memcg_kmem_enabled() && PageKmemcg(p)) {
    memcg_kmem_uncharge(p, static_cast<int>(order));
    page_mapcount_reset(p);
  }
  if (!free_pages_check(p)) return false;
  if (!good) return false;
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  return true;
}

// ---- The buddy lists ----

inline void set_page_order(page* p, unsigned order) {
  set_page_private(p, order);
  __SetPageBuddy(p);
}
inline void rmv_page_order(page* p) {
  __ClearPageBuddy(p);
  set_page_private(p, 0);
}
inline unsigned page_order(const page* p) { return static_cast<unsigned>(page_private(p)); }

inline bool page_is_buddy(page* buddy, page* p, unsigned order) {
  return PageBuddy(buddy) && page_order(buddy) == order && page_zone_id_equal(p, buddy);
}

inline void del_from_free_list(page* p, zone* z, unsigned order) {
  list_del(&p->lru);
  z->free_area[order].nr_free--;
  rmv_page_order(p);
}

}  // namespace

void __free_one_page(page* p, unsigned long pfn, zone* z, unsigned order, int migratetype) {
  unsigned long page_idx = pfn & ((1ul << MAX_ORDER) - 1);
  __mod_zone_freepage_state(z, 1 << order, migratetype);
  while (order < MAX_ORDER - 1) {
    unsigned long b_idx = buddy_index(page_idx, order);
    page* buddy = p + (static_cast<long>(b_idx) - static_cast<long>(page_idx));
    if (!page_is_buddy(buddy, p, order)) break;
    del_from_free_list(buddy, z, order);
    unsigned long combined_idx = b_idx & page_idx;
    p = p + (static_cast<long>(combined_idx) - static_cast<long>(page_idx));
    page_idx = combined_idx;
    order++;
  }
  set_page_order(p, order);
  // A block whose buddy one order up is free is likely to merge soon: keep it at the
  // tail so that it is not handed out first.
  if (order < MAX_ORDER - 2) {
    unsigned long combined_idx = buddy_index(page_idx, order) & page_idx;
    page* higher = p + (static_cast<long>(combined_idx) - static_cast<long>(page_idx));
    unsigned long hb_idx = buddy_index(combined_idx, order + 1);
    page* higher_buddy = higher + (static_cast<long>(hb_idx) - static_cast<long>(combined_idx));
    if (pfn_valid(page_to_pfn(higher_buddy)) && page_is_buddy(higher_buddy, higher, order + 1)) {
      list_add_tail(&p->lru, &z->free_area[order].free_list[migratetype]);
      z->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&p->lru, &z->free_area[order].free_list[migratetype]);
  z->free_area[order].nr_free++;
}

namespace {

void reset_pages_scanned(zone* z) {
  pglist_data* pgdat = z->pgdat;
  if (node_page_state(pgdat, NR_PAGES_SCANNED)) __mod_node_page_state(pgdat, NR_PAGES_SCANNED, -static_cast<long>(node_page_state(pgdat, NR_PAGES_SCANNED)));
}

void free_one_page(zone* z, page* p, unsigned long pfn, unsigned order, int migratetype) {
  SpinLockGuard g(z->lock);
  reset_pages_scanned(z);
  __free_one_page(p, pfn, z, order, migratetype);
}

}  // namespace

void __free_pages_ok(page* p, unsigned order) {
  if (!free_pages_prepare(p, order)) return;
  unsigned long pfn = page_to_pfn(p);
  int migratetype = get_pfnblock_migratetype(p, pfn);
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(PGFREE, 1l << order);
  free_one_page(page_zone(p), p, pfn, order, migratetype);
  local_irq_restore(flags);
}

namespace {

// Splits a block of order high down to order low; the upper halves go back on the list.
void expand(zone* z, page* p, unsigned low, unsigned high, free_area* area, int migratetype) {
  unsigned long size = 1ul << high;
  while (high > low) {
    area--;
    high--;
    size >>= 1;
    list_add(&p[size].lru, &area->free_list[migratetype]);
    area->nr_free++;
    set_page_order(&p[size], high);
  }
  (void)z;
}

page* __rmqueue_smallest(zone* z, unsigned order, int migratetype) {
  for (unsigned current_order = order; current_order < MAX_ORDER; current_order++) {
    free_area* area = &z->free_area[current_order];
    page* p = list_first_entry_or_null(&area->free_list[migratetype], page, lru);
    if (!p) continue;
    list_del(&p->lru);
    rmv_page_order(p);
    area->nr_free--;
    expand(z, p, order, current_order, area, migratetype);
    p->index = static_cast<unsigned long>(migratetype);
    return p;
  }
  return nullptr;
}

inline bool can_steal_fallback(unsigned order, int start_mt) {
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
         page_group_by_mobility_disabled;
}

}  // namespace

int move_freepages(zone* z, page* start_page, page* end_page, int migratetype) {
  int pages_moved = 0;
  for (page* p = start_page; p <= end_page;) {
    if (!PageBuddy(p)) {
      p++;
      continue;
    }
    unsigned order = page_order(p);
    list_move(&p->lru, &z->free_area[order].free_list[migratetype]);
    p += 1ul << order;
    pages_moved += 1 << order;
  }
  return pages_moved;
}

int move_freepages_block(zone* z, page* p, int migratetype) {
  unsigned long start_pfn = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  page* start_page = pfn_to_page(start_pfn);
  page* end_page = start_page + pageblock_nr_pages - 1;
  if (!zone_spans_pfn(z, start_pfn)) start_page = p;
  if (!zone_spans_pfn(z, end_pfn)) return 0;
  return move_freepages(z, start_page, end_page, migratetype);
}

int find_suitable_fallback(free_area* area, unsigned order, int migratetype, bool only_stealable,
                           bool* can_steal) {
  *can_steal = false;
  if (area->nr_free == 0) return -1;
  for (int i = 0;; i++) {
    int fallback_mt = fallbacks[migratetype][i];
    if (fallback_mt == MIGRATE_TYPES) break;
    if (list_empty(&area->free_list[fallback_mt])) continue;
    if (can_steal_fallback(order, migratetype)) *can_steal = true;
    if (!only_stealable) return fallback_mt;
    if (*can_steal) return fallback_mt;
  }
  return -1;
}

namespace {

void change_pageblock_range(page* pageblock_page, unsigned start_order, int migratetype) {
  int nr_pageblocks = 1 << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(pageblock_page, migratetype);
    pageblock_page += pageblock_nr_pages;
  }
}

void steal_suitable_fallback(zone* z, page* p, int start_type) {
  unsigned current_order = page_order(p);
  if (current_order >= pageblock_order) {
    change_pageblock_range(p, current_order, start_type);
    return;
  }
  int pages = move_freepages_block(z, p, start_type);
  if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
    set_pageblock_migratetype(p, start_type);
}

page* __rmqueue_fallback(zone* z, unsigned order, int start_migratetype) {
  for (int current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); --current_order) {
    free_area* area = &z->free_area[current_order];
    bool can_steal;
    int fallback_mt = find_suitable_fallback(area, static_cast<unsigned>(current_order), start_migratetype,
                                             false, &can_steal);
    if (fallback_mt == -1) continue;
    page* p = list_first_entry(&area->free_list[fallback_mt], page, lru);
    if (can_steal && get_pageblock_migratetype(p) != MIGRATE_HIGHATOMIC)
      steal_suitable_fallback(z, p, start_migratetype);
    // The halves go to the lists of the type the block now has.
    list_del(&p->lru);
    rmv_page_order(p);
    area->nr_free--;
    expand(z, p, order, static_cast<unsigned>(current_order), area, start_migratetype);
    p->index = static_cast<unsigned long>(start_migratetype);
    return p;
  }
  return nullptr;
}

page* __rmqueue(zone* z, unsigned order, int migratetype) {
  page* p = __rmqueue_smallest(z, order, migratetype);
  if (unlikely(!p)) p = __rmqueue_fallback(z, order, migratetype);
  return p;
}

// Moves up to count order-0 pages from the buddy lists onto list; returns the good ones.
int rmqueue_bulk(zone* z, unsigned order, unsigned long count, list_head* list, int migratetype, bool cold) {
  int alloced = 0;
  SpinLockGuard g(z->lock);
  for (unsigned long i = 0; i < count; ++i) {
    page* p = __rmqueue(z, order, migratetype);
    if (unlikely(!p)) break;
    __mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
    if (unlikely(!check_new_page(p))) continue;
    if (likely(!cold))
      list_add(&p->lru, list);
    else
      list_add_tail(&p->lru, list);
    list = &p->lru;
    alloced++;
  }
  return alloced;
}

}  // namespace

void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp) {
  int migratetype = 0, batch_free = 0;
  SpinLockGuard g(z->lock);
  reset_pages_scanned(z);
  while (count) {
    list_head* list;
    do {
      batch_free++;
      if (++migratetype == MIGRATE_PCPTYPES) migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list));
    if (batch_free == MIGRATE_PCPTYPES) batch_free = count;
    do {
      page* p = list_last_entry(list, page, lru);
      list_del(&p->lru);
      int mt = static_cast<int>(p->index);
      if (free_pages_check(p)) __free_one_page(p, page_to_pfn(p), z, 0, mt);
    } while (--count && --batch_free && !list_empty(list));
  }
}

void free_hot_cold_page(page* p, bool cold) {
  if (!free_pages_prepare(p, 0)) return;
  zone* z = page_zone(p);
  unsigned long pfn = page_to_pfn(p);
  int migratetype = get_pfnblock_migratetype(p, pfn);
  p->index = static_cast<unsigned long>(migratetype);
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(PGFREE);
  if (migratetype >= MIGRATE_PCPTYPES) migratetype = MIGRATE_MOVABLE;
  per_cpu_pages* pcp = &this_zone_pageset(z)->pcp;
  if (!cold)
    list_add(&p->lru, &pcp->lists[migratetype]);
  else
    list_add_tail(&p->lru, &pcp->lists[migratetype]);
  pcp->count++;
  if (pcp->count >= pcp->high) {
    int batch = READ_ONCE(pcp->batch);
    free_pcppages_bulk(z, batch, pcp);
    pcp->count -= batch;
  }
  local_irq_restore(flags);
}

void free_hot_cold_page_list(list_head* list, bool cold) {
  page *p, *next;
  list_for_each_entry_safe(p, next, list, lru) free_hot_cold_page(p, cold);
}

void __free_pages(page* p, unsigned order) {
  if (put_page_testzero(p)) {
    if (order == 0)
      free_hot_cold_page(p, false);
    else
      __free_pages_ok(p, order);
  }
}

void free_pages(unsigned long addr, unsigned order) {
  if (addr != 0) __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

// ---- Per-CPU list draining ----

void drain_pages_zone(unsigned cpu, zone* z) {
  unsigned long flags;
  local_irq_save(flags);
  per_cpu_pages* pcp = &zone_pageset(z, cpu)->pcp;
  if (pcp->count) {
    free_pcppages_bulk(z, pcp->count, pcp);
    pcp->count = 0;
  }
  local_irq_restore(flags);
}

void drain_pages(unsigned cpu) {
  zone* z;
  for_each_populated_zone(z) drain_pages_zone(cpu, z);
}

void drain_local_pages(zone* z) {
  unsigned cpu = smp_processor_id();
  if (z)
    drain_pages_zone(cpu, z);
  else
    drain_pages(cpu);
}

namespace {

cpumask cpus_with_pcps;
DEFINE_MUTEX(pcpu_drain_mutex);
zone* drain_zone;

void drain_local_pages_wq(void*) {
  if (cpumask_test_cpu(smp_processor_id(), &cpus_with_pcps)) drain_local_pages(drain_zone);
}

}  // namespace

void drain_all_pages(zone* z) {
  // Concurrent drains share the mask: the second waits for the first.
  MutexGuard g(pcpu_drain_mutex);
  unsigned cpu;
  for_each_online_cpu(cpu) {
    bool has_pcps = false;
    if (z) {
      has_pcps = zone_pageset(z, cpu)->pcp.count != 0;
    } else {
      zone* zz;
      for_each_populated_zone(zz) {
        if (zone_pageset(zz, cpu)->pcp.count) {
          has_pcps = true;
          break;
        }
      }
    }
    if (has_pcps)
      cpumask_set_cpu(cpu, &cpus_with_pcps);
    else
      cpumask_clear_cpu(cpu, &cpus_with_pcps);
  }
  drain_zone = z;
  on_each_cpu(drain_local_pages_wq, nullptr, 1);
}

int page_alloc_cpu_dead(unsigned cpu) {
  lru_add_drain_cpu(static_cast<int>(cpu));
  drain_pages(cpu);
  vm_events_fold_cpu(static_cast<int>(cpu));
  cpu_vm_stats_fold(static_cast<int>(cpu));
  return 0;
}

// ---- Taking pages ----

namespace {

void prep_new_page(page* p, unsigned order, gfp_t gfp, unsigned alloc_flags) {
  set_page_private(p, 0);
  set_page_count(p, 1);
  if (gfp & __GFP_ZERO) {
    for (unsigned long i = 0; i < (1ul << order); i++) {
      pagefault_disable();
      clear_page(page_address(p + i));
      pagefault_enable();
    }
  }
  if (order && (gfp & __GFP_COMP)) prep_compound_page(p, order);
  p->index = (alloc_flags & ALLOC_NO_WATERMARKS) ? ~0ul : 0;
}

page* buffered_rmqueue(zone* preferred_zone, zone* z, unsigned order, gfp_t gfp, unsigned alloc_flags,
                       int migratetype) {
  bool cold = (gfp & __GFP_COLD) != 0;
  unsigned long flags;
  page* p;
  if (likely(order == 0)) {
    local_irq_save(flags);
    per_cpu_pages* pcp = &this_zone_pageset(z)->pcp;
    list_head* list = &pcp->lists[migratetype];
    if (list_empty(list)) {
      pcp->count += rmqueue_bulk(z, 0, static_cast<unsigned long>(pcp->batch), list, migratetype, cold);
      if (unlikely(list_empty(list))) {
        local_irq_restore(flags);
        return nullptr;
      }
    }
    p = cold ? list_last_entry(list, page, lru) : list_first_entry(list, page, lru);
    list_del(&p->lru);
    pcp->count--;
  } else {
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
    local_irq_save(flags);
    spin_lock(&z->lock);
    do {
      p = nullptr;
      if (alloc_flags & ALLOC_HARDER) p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
      if (!p) p = __rmqueue(z, order, migratetype);
      if (!p) break;
      // Every page of the block is checked; a bad block stays out.
      bool bad = false;
      for (unsigned long i = 0; i < (1ul << order); i++)
        if (!check_new_page(p + i)) bad = true;
      if (!bad) break;
      __mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
    } while (true);
    spin_unlock(&z->lock);
    if (!p) {
      local_irq_restore(flags);
      return nullptr;
    }
    __mod_zone_freepage_state(z, -(1 << order), migratetype);
  }
  __count_zid_vm_events(PGALLOC, zone_idx(z), 1l << order);
  local_irq_restore(flags);
  (void)preferred_zone;
  return p;
}

// Sets a page block aside for high-order atomic allocations.
void reserve_highatomic_pageblock(page* p, zone* z) {
  unsigned long max_managed = z->managed_pages / 100 + pageblock_nr_pages;
  if (z->reserved_highatomic >= max_managed) return;
  SpinLockIrqSave g(z->lock);
  if (z->reserved_highatomic >= max_managed) return;
  int mt = get_pageblock_migratetype(p);
  if (mt != MIGRATE_HIGHATOMIC) {
    z->reserved_highatomic += pageblock_nr_pages;
    set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
    move_freepages_block(z, p, MIGRATE_HIGHATOMIC);
  }
}

}  // namespace

bool unreserve_highatomic_pageblock(const alloc_context* ac, bool force) {
  zoneref* zr;
  zone* z;
  for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
    if (!force && z->reserved_highatomic <= pageblock_nr_pages) continue;
    SpinLockIrqSave g(z->lock);
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      free_area* area = &z->free_area[order];
      page* p = list_first_entry_or_null(&area->free_list[MIGRATE_HIGHATOMIC], page, lru);
      if (!p) continue;
      if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
        z->reserved_highatomic -= min(pageblock_nr_pages, z->reserved_highatomic);
      set_pageblock_migratetype(p, ac->migratetype);
      if (move_freepages_block(z, p, ac->migratetype)) return true;
    }
  }
  return false;
}

// ---- Watermarks ----

bool __zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone_idx,
                         unsigned alloc_flags, long free_pages) {
  long min = static_cast<long>(mark);
  free_pages -= (1l << order) - 1;
  if (alloc_flags & ALLOC_HIGH) min -= min / 2;
  if (likely(!(alloc_flags & ALLOC_HARDER)))
    free_pages -= static_cast<long>(z->reserved_highatomic);
  else
    min -= min / 4;
  if (free_pages <= min + z->lowmem_reserve[classzone_idx]) return false;
  if (!order) return true;
  for (unsigned o = order; o < MAX_ORDER; o++) {
    free_area* area = &z->free_area[o];
    if (!area->nr_free) continue;
    if (alloc_flags & ALLOC_HARDER) return true;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt])) return true;
  }
  return false;
}

bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags) {
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                             static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

namespace {

inline bool zone_watermark_fast(zone* z, unsigned order, unsigned long mark, int classzone_idx,
                                unsigned alloc_flags) {
  long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
  if (!order && free_pages > static_cast<long>(mark) + z->lowmem_reserve[classzone_idx]) return true;
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

}  // namespace

bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int classzone_idx) {
  long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
  if (z->percpu_drift_mark && free_pages < static_cast<long>(z->percpu_drift_mark))
    free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
  return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

// ---- The allocation paths ----

page* get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, const alloc_context* ac) {
  zoneref* zr = ac->preferred_zoneref;
  zone* z;
  pglist_data* last_pgdat_dirty_limit = nullptr;
  for (z = zonelist_zone(zr); z; zr = next_zones_zonelist(zr + 1, ac->high_zoneidx, ac->nodemask),
      z = zonelist_zone(zr)) {
    if (cpusets_enabled() && (alloc_flags & ALLOC_CPUSET) && !__cpuset_zone_allowed(z, gfp)) continue;
    if (ac->spread_dirty_pages) {
      if (last_pgdat_dirty_limit == z->pgdat) continue;
      if (!node_dirty_ok(z->pgdat)) {
        last_pgdat_dirty_limit = z->pgdat;
        continue;
      }
    }
    unsigned long mark = z->watermark[alloc_flags & ALLOC_WMARK_MASK];
    if (!zone_watermark_fast(z, order, mark, zonelist_zone_idx(ac->preferred_zoneref), alloc_flags)) {
      if (!(alloc_flags & ALLOC_NO_WATERMARKS)) continue;
    }
    page* p = buffered_rmqueue(zonelist_zone(ac->preferred_zoneref), z, order, gfp, alloc_flags, ac->migratetype);
    if (p) {
      prep_new_page(p, order, gfp, alloc_flags);
      if (unlikely(order && (alloc_flags & ALLOC_HARDER))) reserve_highatomic_pageblock(p, z);
      return p;
    }
  }
  return nullptr;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) {
  if (unlikely(gfp & __GFP_NOMEMALLOC)) return false;
  if (gfp & __GFP_MEMALLOC) return true;
  if (in_serving_softirq() && (current->flags & PF_MEMALLOC)) return true;
  if (!in_interrupt() && ((current->flags & PF_MEMALLOC) || unlikely(tsk_is_oom_victim(current)))) return true;
  return false;
}

namespace {

DEFINE_RATELIMIT_STATE(nopage_rs, 5 * HZ, 10);

}  // namespace

void warn_alloc(gfp_t gfp, const char* fmt, ...) {
  unsigned filter = SHOW_MEM_FILTER_NODES;
  if ((gfp & __GFP_NOWARN) || !__ratelimit(&nopage_rs)) return;
  if (!(gfp & __GFP_NOMEMALLOC))
    if (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING))) filter &= ~SHOW_MEM_FILTER_NODES;
  if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM)) filter &= ~SHOW_MEM_FILTER_NODES;
  char text[128];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  pr_warn("%s: ", current->comm);
  pr_cont("%s", text);
  pr_cont(", mode:%#x(%pGg)\n", gfp, &gfp);
  dump_stack();
  show_mem(filter);
}

namespace {

void wake_all_kswapds(unsigned order, const alloc_context* ac) {
  zoneref* zr;
  zone* z;
  pglist_data* last_pgdat = nullptr;
  for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
    if (last_pgdat != z->pgdat) wakeup_kswapd(z, static_cast<int>(order), ac->high_zoneidx);
    last_pgdat = z->pgdat;
  }
}

unsigned gfp_to_alloc_flags(gfp_t gfp) {
  unsigned alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
  static_assert(__GFP_HIGH == ALLOC_HIGH);
  alloc_flags |= (gfp & __GFP_HIGH);
  if (gfp & __GFP_ATOMIC) {
    if (!(gfp & __GFP_NOMEMALLOC)) alloc_flags |= ALLOC_HARDER;
    alloc_flags &= ~ALLOC_CPUSET;
  } else if (unlikely(rt_task(current)) && !in_interrupt()) {
    alloc_flags |= ALLOC_HARDER;
  }
  return alloc_flags;
}

page* __alloc_pages_direct_reclaim(gfp_t gfp, unsigned order, unsigned alloc_flags, const alloc_context* ac,
                                   unsigned long* did_some_progress) {
  cond_resched();
  cpuset_memory_pressure_bump();
  reclaim_state rs{};
  current->flags |= PF_MEMALLOC;
  current->reclaim_state_ = &rs;
  *did_some_progress = try_to_free_pages(ac->zonelist_, static_cast<int>(order), gfp, ac->nodemask);
  current->reclaim_state_ = nullptr;
  current->flags &= ~PF_MEMALLOC;
  cond_resched();
  if (unlikely(!*did_some_progress)) return nullptr;
  page* p = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (!p) {
    unreserve_highatomic_pageblock(ac, false);
    drain_all_pages(nullptr);
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
  }
  return p;
}

constexpr int MAX_RECLAIM_RETRIES = 16;

bool should_reclaim_retry(gfp_t gfp, unsigned order, const alloc_context* ac, unsigned alloc_flags,
                          bool did_some_progress, int* no_progress_loops) {
  if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
    *no_progress_loops = 0;
  else
    (*no_progress_loops)++;
  if (*no_progress_loops > MAX_RECLAIM_RETRIES) return unreserve_highatomic_pageblock(ac, true);
  zoneref* zr;
  zone* z;
  for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
    unsigned long reclaimable = zone_reclaimable_pages(z);
    unsigned long available = reclaimable - DIV_ROUND_UP(static_cast<unsigned long>(*no_progress_loops) * reclaimable,
                                                          static_cast<unsigned long>(MAX_RECLAIM_RETRIES));
    available += zone_page_state_snapshot(z, NR_FREE_PAGES);
    if (__zone_watermark_ok(z, order, min_wmark_pages(z), zonelist_zone_idx(ac->preferred_zoneref), alloc_flags,
                            static_cast<long>(available))) {
      if (!did_some_progress) {
        unsigned long write_pending = zone_page_state_snapshot(z, NR_ZONE_WRITE_PENDING);
        if (2 * write_pending > reclaimable) {
          congestion_wait(BLK_RW_ASYNC, HZ / 10);
          return true;
        }
      }
      if (current->flags & PF_WQ_WORKER)
        schedule_timeout_uninterruptible(1);
      else
        cond_resched();
      return true;
    }
  }
  return false;
}

bool should_compact_retry(unsigned order, bool did_some_progress, const alloc_context* ac, unsigned alloc_flags) {
  if (!did_some_progress || !order || order > PAGE_ALLOC_COSTLY_ORDER) return false;
  zoneref* zr;
  zone* z;
  for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
    if (zone_watermark_ok(z, 0, min_wmark_pages(z), zonelist_zone_idx(ac->preferred_zoneref), alloc_flags))
      return true;
  }
  return false;
}

page* __alloc_pages_may_oom(gfp_t gfp, unsigned order, const alloc_context* ac, unsigned long* did_some_progress) {
  oom_control oc = {ac->zonelist_, ac->nodemask, nullptr, gfp, static_cast<int>(order)};
  *did_some_progress = 0;
  if (!mutex_trylock(&oom_lock)) {
    *did_some_progress = 1;
    schedule_timeout_uninterruptible(1);
    return nullptr;
  }
  page* p = get_page_from_freelist(gfp | __GFP_HARDWALL, order, ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
  if (p) goto out;
  if (!(gfp & __GFP_NOFAIL)) {
    if (current->flags & PF_DUMPCORE) goto out;
    if (order > PAGE_ALLOC_COSTLY_ORDER) goto out;
    if (pm_suspended_storage()) goto out;
    if (gfp & __GFP_THISNODE) goto out;
    if (out_of_memory(&oc)) *did_some_progress = 1;
    goto out;
  }
  if (!out_of_memory(&oc)) WARN_ONCE(true, "Unable to satisfy a __GFP_NOFAIL allocation\n");
  *did_some_progress = 1;
  p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
  if (!p) p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS, ac);
out:
  mutex_unlock(&oom_lock);
  return p;
}

page* __alloc_pages_slowpath(gfp_t gfp, unsigned order, alloc_context* ac) {
  bool can_direct_reclaim = (gfp & __GFP_DIRECT_RECLAIM) != 0;
  page* p = nullptr;
  unsigned alloc_flags;
  unsigned long did_some_progress;
  int no_progress_loops;
  unsigned long alloc_start = jiffies;
  unsigned stall_timeout = 10 * HZ;
  unsigned cpuset_mems_cookie;

  if (order >= MAX_ORDER) {
    WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
    return nullptr;
  }
  if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
    gfp &= ~__GFP_ATOMIC;

retry_cpuset:
  no_progress_loops = 0;
  cpuset_mems_cookie = read_mems_allowed_begin();
  ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->high_zoneidx, ac->nodemask);
  if (!ac->preferred_zoneref->zone) goto nopage;

  alloc_flags = gfp_to_alloc_flags(gfp);
  if (gfp & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  p = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (p) goto got_pg;

retry:
  if (gfp & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  if (gfp_pfmemalloc_allowed(gfp)) alloc_flags = ALLOC_NO_WATERMARKS;
  if (!(alloc_flags & ALLOC_CPUSET) || (alloc_flags & ALLOC_NO_WATERMARKS)) {
    ac->zonelist_ = node_zonelist(0, gfp);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->high_zoneidx, ac->nodemask);
  }
  p = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (p) goto got_pg;

  if (!can_direct_reclaim) {
    WARN_ON_ONCE(gfp & __GFP_NOFAIL);
    goto nopage;
  }
  if (current->flags & PF_MEMALLOC) {
    if (WARN_ON_ONCE(gfp & __GFP_NOFAIL)) {
      cond_resched();
      goto retry;
    }
    goto nopage;
  }
  if (tsk_is_oom_victim(current) && !(gfp & __GFP_NOFAIL)) goto nopage;

  p = __alloc_pages_direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
  if (p) goto got_pg;

  if (gfp & __GFP_NORETRY) goto nopage;
  if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp & __GFP_REPEAT)) goto nopage;

  if (time_after(jiffies, alloc_start + stall_timeout)) {
    warn_alloc(gfp, "page allocation stalls for %ums, order:%u", jiffies_to_msecs(jiffies - alloc_start), order);
    stall_timeout += 10 * HZ;
  }

  if (should_reclaim_retry(gfp, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops)) goto retry;
  if (did_some_progress > 0 && should_compact_retry(order, true, ac, alloc_flags)) goto retry;
  if (read_mems_allowed_retry(cpuset_mems_cookie)) goto retry_cpuset;

  p = __alloc_pages_may_oom(gfp, order, ac, &did_some_progress);
  if (p) goto got_pg;
  if (did_some_progress) {
    no_progress_loops = 0;
    goto retry;
  }

nopage:
  if (read_mems_allowed_retry(cpuset_mems_cookie)) goto retry_cpuset;
  warn_alloc(gfp, "page allocation failure: order:%u", order);
got_pg:
  return p;
}

}  // namespace

page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, zonelist* zl, const nodemask_t* nodes) {
  unsigned alloc_flags = ALLOC_WMARK_LOW;
  gfp_t alloc_mask = gfp;
  alloc_context ac = {};
  ac.high_zoneidx = gfp_zone(gfp);
  ac.zonelist_ = zl;
  ac.nodemask = nodes;
  ac.migratetype = gfpflags_to_migratetype(gfp);
  if (cpusets_enabled()) {
    alloc_mask |= __GFP_HARDWALL;
    alloc_flags |= ALLOC_CPUSET;
  }
  if (unlikely(!zl->_zonerefs->zone)) return nullptr;
  gfp &= gfp_allowed_mask;
  ac.spread_dirty_pages = (gfp & __GFP_WRITE) != 0;
  ac.preferred_zoneref = first_zones_zonelist(ac.zonelist_, ac.high_zoneidx, ac.nodemask);
  page* p = nullptr;
  if (ac.preferred_zoneref->zone) p = get_page_from_freelist(alloc_mask, order, alloc_flags, &ac);
  if (!p) {
    alloc_mask = gfp;
    if (current->flags & PF_MEMALLOC_NOIO) alloc_mask &= ~(__GFP_IO | __GFP_FS);
    ac.spread_dirty_pages = false;
    ac.nodemask = nodes;
    p = __alloc_pages_slowpath(alloc_mask, order, &ac);
  }
  if (memcg_kmem_enabled() && (gfp & __GFP_ACCOUNT) && p &&
      unlikely(memcg_kmem_charge(p, gfp, static_cast<int>(order)) != 0)) {
    __free_pages(p, order);
    p = nullptr;
  }
  return p;
}

zonelist* node_zonelist(int, gfp_t) { return contig_page_data.node_zonelists; }

unsigned long __get_free_pages(gfp_t gfp, unsigned order) {
  page* p = alloc_pages(gfp, order);
  return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

}  // namespace krevo

// LRU lists and page vectors: which list a page belongs on, the per-CPU batches that add,
// rotate, deactivate and activate pages under one LRU lock hold, and the release of the
// last reference to a page.
#include <krevo/bitops.h>
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mutex.h>
#include <krevo/pagemap.h>
#include <krevo/pagevec.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/swap.h>
#include <krevo/uio.h>
#include <krevo/vmstat.h>
#include <krevo/workqueue.h>

namespace krevo {

int page_cluster;

namespace {

constexpr unsigned SWAP_CLUSTER_MAX = 32;

DEFINE_PER_CPU(pagevec, lru_add_pvec);
DEFINE_PER_CPU(pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(pagevec, lru_deactivate_file_pvecs);
DEFINE_PER_CPU(pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(pagevec, activate_page_pvecs);
DEFINE_PER_CPU(work_struct, lru_add_drain_work);
workqueue_struct* lru_add_drain_wq;

// --- Which list, and the three counts -------------------------------------------------

bool page_is_file_cache(const page* pg) { return !PageSwapBacked(pg); }

lru_list page_lru_base_type(const page* pg) {
  return page_is_file_cache(pg) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

lru_list page_lru(const page* pg) {
  if (PageUnevictable(pg)) return LRU_UNEVICTABLE;
  return static_cast<lru_list>(page_lru_base_type(pg) + (PageActive(pg) ? LRU_ACTIVE : 0));
}

// Takes a page's list kind off it: the kind it was on.
lru_list page_off_lru(page* pg) {
  if (PageUnevictable(pg)) {
    __ClearPageUnevictable(pg);
    return LRU_UNEVICTABLE;
  }
  lru_list lru = page_lru_base_type(pg);
  if (PageActive(pg)) {
    __ClearPageActive(pg);
    lru = static_cast<lru_list>(lru + LRU_ACTIVE);
  }
  return lru;
}

int hpage_nr_pages(page* pg) { return PageHead(pg) ? 1 << compound_order(pg) : 1; }

void update_lru_size(lruvec* lv, lru_list lru, page* pg, int nr) {
  __mod_node_page_state(lv->pgdat, static_cast<node_stat_item>(int{NR_INACTIVE_ANON} + int{lru}), nr);
  __mod_zone_page_state(page_zone(pg), static_cast<zone_stat_item>(int{NR_ZONE_INACTIVE_ANON} + int{lru}), nr);
}

void add_page_to_lru_list(page* pg, lruvec* lv, lru_list lru) {
  update_lru_size(lv, lru, pg, hpage_nr_pages(pg));
  list_add(&pg->lru, &lv->lists[lru]);
}

void del_page_from_lru_list(page* pg, lruvec* lv, lru_list lru) {
  list_del(&pg->lru);
  update_lru_size(lv, lru, pg, -hpage_nr_pages(pg));
}

// The list set of a page's node (no memory group keeps lists of its own).
lruvec* page_lruvec(page* pg, pglist_data* pgdat) {
  lruvec* lv = node_lruvec(pgdat);
  if (unlikely(lv->pgdat != pgdat)) lv->pgdat = pgdat;
  (void)pg;
  return lv;
}

void update_page_reclaim_stat(lruvec* lv, int file, int rotated) {
  lv->reclaim_stat[file]++;          // recent_scanned
  if (rotated) lv->reclaim_stat[2 + file]++;  // recent_rotated
}

// Takes a page off its list when it is on one (the last reference went).
void __page_cache_release(page* pg) {
  if (PageLRU(pg)) {
    pglist_data* pgdat = page_pgdat(pg);
    SpinLockIrqSave g(pgdat->lru_lock);
    lruvec* lv = page_lruvec(pg, pgdat);
    BUG_ON(!PageLRU(pg));
    __ClearPageLRU(pg);
    del_page_from_lru_list(pg, lv, page_off_lru(pg));
  }
  __ClearPageWaiters(pg);
}

// --- Draining a vector -------------------------------------------------------------------

using move_fn = void (*)(page* pg, lruvec* lv, void* arg);

void pagevec_lru_move_fn(pagevec* pvec, move_fn fn, void* arg) {
  pglist_data* locked = nullptr;
  unsigned long flags = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page* pg = pvec->pages[i];
    pglist_data* pgdat = page_pgdat(pg);
    if (pgdat != locked) {
      if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
      locked = pgdat;
      spin_lock_irqsave(&locked->lru_lock, flags);
    }
    fn(pg, page_lruvec(pg, pgdat), arg);
  }
  if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
  release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
  pagevec_reinit(pvec);
}

void lru_add_fn(page* pg, lruvec* lv, void*) {
  int file = page_is_file_cache(pg);
  int active = PageActive(pg);
  BUG_ON(PageLRU(pg));
  SetPageLRU(pg);
  if (unlikely(mapping_unevictable(page_mapping(pg)))) {
    // The mapping's pages exist nowhere else: they go where reclaim never looks.
    ClearPageActive(pg);
    SetPageUnevictable(pg);
    add_page_to_lru_list(pg, lv, LRU_UNEVICTABLE);
    count_vm_event(UNEVICTABLE_PGCULLED);
    return;
  }
  add_page_to_lru_list(pg, lv, page_lru(pg));
  update_page_reclaim_stat(lv, file, active);
}

void activate_fn(page* pg, lruvec* lv, void*) {
  if (!PageLRU(pg) || PageActive(pg) || PageUnevictable(pg)) return;
  int file = page_is_file_cache(pg);
  lru_list lru = page_lru_base_type(pg);
  del_page_from_lru_list(pg, lv, lru);
  SetPageActive(pg);
  add_page_to_lru_list(pg, lv, static_cast<lru_list>(lru + LRU_ACTIVE));
  __count_vm_event(PGACTIVATE);
  update_page_reclaim_stat(lv, file, 1);
}

void move_tail_fn(page* pg, lruvec* lv, void* arg) {
  if (!PageLRU(pg) || PageActive(pg) || PageUnevictable(pg)) return;
  list_move_tail(&pg->lru, &lv->lists[page_lru(pg)]);
  (*static_cast<int*>(arg))++;
}

void deactivate_file_fn(page* pg, lruvec* lv, void*) {
  if (!PageLRU(pg) || PageUnevictable(pg)) return;
  // A mapped page is still in use by some process.
  if (page_mapped(pg)) return;
  int active = PageActive(pg);
  int file = page_is_file_cache(pg);
  lru_list lru = page_lru_base_type(pg);
  del_page_from_lru_list(pg, lv, static_cast<lru_list>(lru + active));
  ClearPageActive(pg);
  ClearPageReferenced(pg);
  add_page_to_lru_list(pg, lv, lru);
  if (PageWriteback(pg) || PageDirty(pg)) {
    // Writeback completion rotates it to the tail.
    SetPageReclaim(pg);
  } else {
    list_move_tail(&pg->lru, &lv->lists[lru]);
    __count_vm_event(PGROTATED);
  }
  if (active) __count_vm_event(PGDEACTIVATE);
  update_page_reclaim_stat(lv, file, 0);
}

void deactivate_fn(page* pg, lruvec* lv, void*) {
  if (!PageLRU(pg) || !PageActive(pg) || PageUnevictable(pg)) return;
  int file = page_is_file_cache(pg);
  lru_list lru = page_lru_base_type(pg);
  del_page_from_lru_list(pg, lv, static_cast<lru_list>(lru + LRU_ACTIVE));
  ClearPageActive(pg);
  ClearPageReferenced(pg);
  add_page_to_lru_list(pg, lv, lru);
  __count_vm_event(PGDEACTIVATE);
  update_page_reclaim_stat(lv, file, 0);
}

void pagevec_move_tail(pagevec* pvec) {
  int moved = 0;
  pagevec_lru_move_fn(pvec, move_tail_fn, &moved);
  __count_vm_events(PGROTATED, moved);
}

// Stores a referenced page in a vector, draining it when it is full or the page compound.
void pvec_queue(pagevec* pvec, page* pg, move_fn fn) {
  get_page(pg);
  if (!pagevec_add(pvec, pg) || PageCompound(pg)) pagevec_lru_move_fn(pvec, fn, nullptr);
}

void activate_page_drain(int cpu) {
  pagevec* pvec = &activate_page_pvecs.on(static_cast<unsigned>(cpu));
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, activate_fn, nullptr);
}

bool need_activate_page_drain(int cpu) { return pagevec_count(&activate_page_pvecs.on(static_cast<unsigned>(cpu))) != 0; }

// Marks a page still waiting in this CPU's add vector active, so that it is added to an
// active list.
void __lru_cache_activate_page(page* pg) {
  pagevec* pvec = &lru_add_pvec.mine();
  for (int i = static_cast<int>(pagevec_count(pvec)) - 1; i >= 0; i--) {
    if (pvec->pages[i] == pg) {
      SetPageActive(pg);
      break;
    }
  }
}

void lru_add_drain_per_cpu(work_struct*) { lru_add_drain(); }

DEFINE_MUTEX(lru_drain_all_lock);

}  // namespace

// --- Adding ------------------------------------------------------------------------------

void __lru_cache_add(page* pg) {
  pagevec* pvec = &lru_add_pvec.mine();
  get_page(pg);
  if (!pagevec_add(pvec, pg) || PageCompound(pg)) __pagevec_lru_add(pvec);
}

void lru_cache_add(page* pg) {
  BUG_ON(PageActive(pg) && PageUnevictable(pg));
  BUG_ON(PageLRU(pg));
  __lru_cache_add(compound_head(pg));
}

void lru_cache_add_file(page* pg) { lru_cache_add(pg); }

void lru_cache_add_anon(page* pg) {
  if (PageActive(pg)) ClearPageActive(pg);
  lru_cache_add(pg);
}

void __pagevec_lru_add(pagevec* pvec) { pagevec_lru_move_fn(pvec, lru_add_fn, nullptr); }

void add_page_to_unevictable_list(page* pg) {
  pglist_data* pgdat = page_pgdat(pg);
  SpinLockIrq g(pgdat->lru_lock);
  lruvec* lv = page_lruvec(pg, pgdat);
  ClearPageActive(pg);
  SetPageUnevictable(pg);
  SetPageLRU(pg);
  add_page_to_lru_list(pg, lv, LRU_UNEVICTABLE);
}

void lru_cache_add_active_or_unevictable(page* pg, vm_area_struct* vma) {
  if (likely((vma->flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)) {
    SetPageActive(pg);
    lru_cache_add(pg);
    return;
  }
  if (!test_and_set_bit(PG_mlocked, &pg->flags)) {
    __mod_zone_page_state(page_zone(pg), NR_MLOCK, hpage_nr_pages(pg));
    count_vm_event(UNEVICTABLE_PGMLOCKED);
  }
  add_page_to_unevictable_list(pg);
}

// --- Aging ---------------------------------------------------------------------------------

void activate_page(page* pg) {
  pg = compound_head(pg);
  if (PageLRU(pg) && !PageActive(pg) && !PageUnevictable(pg))
    pvec_queue(&activate_page_pvecs.mine(), pg, activate_fn);
}

void mark_page_accessed(page* pg) {
  pg = compound_head(pg);
  if (!PageActive(pg) && !PageUnevictable(pg) && PageReferenced(pg)) {
    // The second touch: promote the page, or mark it still waiting in this CPU's add
    // vector so that it is added active.
    if (PageLRU(pg))
      activate_page(pg);
    else
      __lru_cache_activate_page(pg);
    ClearPageReferenced(pg);
    if (page_is_file_cache(pg)) atomic_inc(&page_lruvec(pg, page_pgdat(pg))->inactive_age);
  } else if (!PageReferenced(pg)) {
    SetPageReferenced(pg);
  }
}

void rotate_reclaimable_page(page* pg) {
  if (PageLocked(pg) || PageDirty(pg) || PageUnevictable(pg) || !PageLRU(pg) || PageActive(pg)) return;
  unsigned long flags;
  local_irq_save(flags);
  pagevec* pvec = &lru_rotate_pvecs.mine();
  get_page(pg);
  if (!pagevec_add(pvec, pg) || PageCompound(pg)) pagevec_move_tail(pvec);
  local_irq_restore(flags);
}

void deactivate_file_page(page* pg) {
  // An unevictable page stays where reclaim cannot see it.
  if (PageUnevictable(pg)) return;
  if (likely(get_page_unless_zero(pg))) {
    pagevec* pvec = &lru_deactivate_file_pvecs.mine();
    if (!pagevec_add(pvec, pg) || PageCompound(pg)) pagevec_lru_move_fn(pvec, deactivate_file_fn, nullptr);
  }
}

void deactivate_page(page* pg) {
  if (PageLRU(pg) && PageActive(pg) && !PageUnevictable(pg))
    pvec_queue(&lru_deactivate_pvecs.mine(), pg, deactivate_fn);
}

// --- Draining ------------------------------------------------------------------------------

void lru_add_drain_cpu(int cpu) {
  unsigned c = static_cast<unsigned>(cpu);
  pagevec* pvec = &lru_add_pvec.on(c);
  if (pagevec_count(pvec)) __pagevec_lru_add(pvec);
  pvec = &lru_rotate_pvecs.on(c);
  if (pagevec_count(pvec)) {
    // Filled from interrupt context as well.
    unsigned long flags;
    local_irq_save(flags);
    pagevec_move_tail(pvec);
    local_irq_restore(flags);
  }
  pvec = &lru_deactivate_file_pvecs.on(c);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, deactivate_file_fn, nullptr);
  pvec = &lru_deactivate_pvecs.on(c);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, deactivate_fn, nullptr);
  activate_page_drain(cpu);
}

void lru_add_drain() { lru_add_drain_cpu(static_cast<int>(smp_processor_id())); }

void lru_add_drain_all() {
  MutexGuard g(lru_drain_all_lock);
  get_online_cpus();
  cpumask has_work;
  cpumask_clear(&has_work);
  unsigned cpu;
  for_each_online_cpu(cpu) {
    if (pagevec_count(&lru_add_pvec.on(cpu)) || pagevec_count(&lru_rotate_pvecs.on(cpu)) ||
        pagevec_count(&lru_deactivate_file_pvecs.on(cpu)) || pagevec_count(&lru_deactivate_pvecs.on(cpu)) ||
        need_activate_page_drain(static_cast<int>(cpu))) {
      work_struct* work = &lru_add_drain_work.on(cpu);
      INIT_WORK(work, lru_add_drain_per_cpu);
      queue_work_on(static_cast<int>(cpu), lru_add_drain_wq, work);
      cpumask_set_cpu(cpu, &has_work);
    }
  }
  for_each_cpu(cpu, &has_work) flush_work(&lru_add_drain_work.on(cpu));
  put_online_cpus();
}

// --- Releasing -----------------------------------------------------------------------------

void release_pages(page** pages, int nr, bool cold) {
  LIST_HEAD(pages_to_free);
  pglist_data* locked = nullptr;
  unsigned long flags = 0;
  unsigned lock_batch = 0;
  for (int i = 0; i < nr; i++) {
    page* pg = compound_head(pages[i]);
    // Interrupts stay off for at most a batch of pages.
    if (locked && ++lock_batch == SWAP_CLUSTER_MAX) {
      spin_unlock_irqrestore(&locked->lru_lock, flags);
      locked = nullptr;
    }
    if (!put_page_testzero(pg)) continue;
    if (PageCompound(pg)) {
      if (locked) {
        spin_unlock_irqrestore(&locked->lru_lock, flags);
        locked = nullptr;
      }
      __put_page(pg);
      continue;
    }
    if (PageLRU(pg)) {
      pglist_data* pgdat = page_pgdat(pg);
      if (pgdat != locked) {
        if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
        lock_batch = 0;
        locked = pgdat;
        spin_lock_irqsave(&locked->lru_lock, flags);
      }
      lruvec* lv = page_lruvec(pg, pgdat);
      __ClearPageLRU(pg);
      del_page_from_lru_list(pg, lv, page_off_lru(pg));
    }
    __ClearPageActive(pg);
    __ClearPageWaiters(pg);
    list_add(&pg->lru, &pages_to_free);
  }
  if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
  free_hot_cold_page_list(&pages_to_free, cold);
}

void __pagevec_release(pagevec* pvec) {
  lru_add_drain();
  release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), pvec->cold);
  pagevec_reinit(pvec);
}

void put_pages_list(list_head* pages) {
  while (!list_empty(pages)) {
    page* victim = list_entry(pages->prev, page, lru);
    list_del(&victim->lru);
    put_page(victim);
  }
}

void __put_page(page* pg) {
  __page_cache_release(pg);
  if (unlikely(PageCompound(pg))) {
    get_compound_page_dtor(pg)(pg);
    return;
  }
  free_hot_cold_page(pg, false);
}

void put_page(page* pg) {
  pg = compound_head(pg);
  if (put_page_testzero(pg)) __put_page(pg);
}

// --- Vector lookups ----------------------------------------------------------------------

unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, unsigned long start, unsigned nr_pages) {
  pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, unsigned long* index, unsigned tag,
                            unsigned nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_entries(pagevec* pvec, address_space* mapping, unsigned long start, unsigned nr_entries,
                                unsigned long* indices) {
  pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
  return pagevec_count(pvec);
}

void pagevec_remove_exceptionals(pagevec* pvec) {
  unsigned j = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page* pg = pvec->pages[i];
    if (!radix_tree_exceptional_entry(pg)) pvec->pages[j++] = pg;
  }
  pvec->nr = j;
}

// --- Kernel buffers ----------------------------------------------------------------------

int get_kernel_pages(const kvec* kiov, int nr_segs, int write, page** pages) {
  (void)write;
  for (int seg = 0; seg < nr_segs; seg++) {
    if (kiov[seg].iov_len != PAGE_SIZE) {
      warn_slowpath_null("mm/swap", 145);
      return seg;
    }
    pages[seg] = virt_to_page(kiov[seg].iov_base);
    get_page(pages[seg]);
  }
  return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page** pages) {
  kvec kiov{reinterpret_cast<void*>(start), PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}

// --- Start-up ------------------------------------------------------------------------------

int lru_init() {
  lru_add_drain_wq = alloc_workqueue("lru-add-drain", WQ_MEM_RECLAIM, 0);
  if (WARN(!lru_add_drain_wq, "Failed to create workqueue lru_add_drain_wq")) return -ENOMEM;
  return 0;
}
early_initcall(lru_init);

void swap_setup() {
  // Swap read-around: 8 pages, 4 on machines of less than 16 MB.
  page_cluster = totalram_pages < 4096 ? 2 : 3;
}

}  // namespace krevo

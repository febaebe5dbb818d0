// The page cache core: lookups with speculative references, insertion and removal under
// the tree lock, gang and tagged lookups, the page lock and the page wait table.
#include <krevo/bitops.h>
#include <krevo/dump_stack.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mm_fault.h>
#include <krevo/pagemap.h>
#include <krevo/pagevec.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include <krevo/wait.h>
#include <krevo/writeback.h>
#include <krevo/uio.h>
#include <krevo/signal.h>
#include "asm/cacheflush.h"

namespace krevo {

namespace {
// Fault flags the lock-or-retry path reads.
constexpr unsigned kFaultAllowRetry = FLT_MAY_RETRY, kFaultRetryNowait = FLT_NO_WAIT, kFaultKillable = FLT_KILLABLE;

}  // namespace

// --- The page wait table -----------------------------------------------------------------

namespace {

constexpr unsigned PAGE_WAIT_TABLE_BITS = 8, PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;

wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];

struct page_wake_key {
  page* pg;
  int bit_nr;
  bool page_match;
};

struct page_waiter {
  page* pg;
  int bit_nr;
  wait_queue_entry wait;
};

int wake_page_function(wait_queue_entry* wait, unsigned mode, int sync, void* arg) {
  auto* key = static_cast<page_wake_key*>(arg);
  auto* w = container_of(wait, page_waiter, wait);
  if (w->pg != key->pg) return 0;
  key->page_match = true;
  if (w->bit_nr != key->bit_nr) return 0;
  if (test_bit(static_cast<unsigned long>(key->bit_nr), &key->pg->flags)) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

void wake_up_page_bit(page* pg, int bit_nr) {
  wait_queue_head* q = page_waitqueue(pg);
  page_wake_key key{pg, bit_nr, false};
  SpinLockIrqSave g(q->lock);
  __wake_up_locked_key(q, TASK_NORMAL, &key);
  // A collision may leave the flag set with no waiter for this page; the next wake
  // clears it.
  if (list_empty(&q->head) || !key.page_match) ClearPageWaiters(pg);
}

void wake_up_page(page* pg, int bit) {
  if (PageWaiters(pg)) wake_up_page_bit(pg, bit);
}

// The wait loop of the bit waits and the lock: returns 0, or -EINTR on a fatal signal
// (killable state only). A lock waiter returns owning the lock.
int wait_on_page_bit_common(wait_queue_head* q, page* pg, int bit_nr, long state, bool lock) {
  page_waiter w;
  w.pg = pg;
  w.bit_nr = bit_nr;
  init_wait_entry(&w.wait, lock ? WQ_FLAG_EXCLUSIVE : 0);
  w.wait.func = wake_page_function;
  int ret = 0;
  for (;;) {
    spin_lock_irq(&q->lock);
    if (list_empty(&w.wait.entry)) {
      if (lock)
        __add_wait_queue_entry_tail(q, &w.wait);
      else
        __add_wait_queue(q, &w.wait);
      SetPageWaiters(pg);
    }
    set_current_state(state);
    spin_unlock_irq(&q->lock);
    if (likely(test_bit(static_cast<unsigned long>(bit_nr), &pg->flags))) {
      io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
      if (unlikely(signal_pending_state(state, current))) {
        ret = -EINTR;
        break;
      }
    }
    if (lock) {
      if (!test_and_set_bit_lock(static_cast<unsigned long>(bit_nr), &pg->flags)) break;
    } else if (!test_bit(static_cast<unsigned long>(bit_nr), &pg->flags)) {
      break;
    }
  }
  finish_wait(q, &w.wait);
  return ret;
}

}  // namespace

wait_queue_head* page_waitqueue(page* pg) {
  u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(pg));
  return &page_wait_table[(a * 0x61C88647u) >> (32 - PAGE_WAIT_TABLE_BITS)];
}

void wait_on_page_bit(page* pg, int bit_nr) {
  (void)wait_on_page_bit_common(page_waitqueue(pg), pg, bit_nr, TASK_UNINTERRUPTIBLE, false);
}

int wait_on_page_bit_killable(page* pg, int bit_nr) {
  return wait_on_page_bit_common(page_waitqueue(pg), pg, bit_nr, TASK_KILLABLE, false);
}

void add_page_wait_queue(page* pg, wait_queue_entry* waiter) {
  wait_queue_head* q = page_waitqueue(pg);
  SpinLockIrqSave g(q->lock);
  __add_wait_queue(q, waiter);
  SetPageWaiters(pg);
}

void unlock_page(page* pg) {
  pg = compound_head(pg);
  BUG_ON(!PageLocked(pg));
  clear_bit_unlock(PG_locked, &pg->flags);
  smp_mb();
  wake_up_page(pg, PG_locked);
}

void __lock_page(page* pg) {
  page* head = compound_head(pg);
  (void)wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE, true);
}

int __lock_page_killable(page* pg) {
  page* head = compound_head(pg);
  return wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_KILLABLE, true);
}

int __lock_page_or_retry(page* pg, mm_struct* mm, unsigned flags) {
  if (flags & kFaultAllowRetry) {
    // The caller retries the whole fault: wait for the lock without taking it.
    if (flags & kFaultRetryNowait) return 0;
    up_read(&mm->mmap_sem);
    if (flags & kFaultKillable)
      (void)wait_on_page_locked_killable(pg);
    else
      wait_on_page_locked(pg);
    return 0;
  }
  if (flags & kFaultKillable) {
    if (__lock_page_killable(pg)) {
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    __lock_page(pg);
  }
  return 1;
}

bool test_clear_page_writeback(page* pg) {
  address_space* mapping = page_mapping(pg);
  if (!mapping) return TestClearPageWriteback(pg);
  SpinLockIrqSave g(mapping->tree_lock);
  bool ret = TestClearPageWriteback(pg);
  if (ret) {
    radix_tree_tag_clear(&mapping->page_tree, page_index(pg), PAGECACHE_TAG_WRITEBACK);
    // The last page out of writeback takes the inode off its instance's list.
    if (mapping->host && !radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_WRITEBACK))
      sb_clear_inode_writeback(mapping->host);
  }
  return ret;
}

bool test_set_page_writeback(page* pg) {
  address_space* mapping = page_mapping(pg);
  if (!mapping) return TestSetPageWriteback(pg);
  SpinLockIrqSave g(mapping->tree_lock);
  bool ret = TestSetPageWriteback(pg);
  if (!ret) {
    // The first page into writeback puts the inode on its instance's list.
    if (mapping->host && !radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_WRITEBACK))
      sb_mark_inode_writeback(mapping->host);
    radix_tree_tag_set(&mapping->page_tree, page_index(pg), PAGECACHE_TAG_WRITEBACK);
  }
  return ret;
}

void end_page_writeback(page* pg) {
  if (PageReclaim(pg)) {
    ClearPageReclaim(pg);
    rotate_reclaimable_page(pg);
  }
  if (!test_clear_page_writeback(pg)) BUG();
  smp_mb();
  wake_up_page(pg, PG_writeback);
}

void page_endio(page* pg, bool is_write, int err) {
  if (!is_write) {
    if (!err) {
      SetPageUptodate(pg);
    } else {
      ClearPageUptodate(pg);
      SetPageError(pg);
    }
    unlock_page(pg);
    return;
  }
  if (err) {
    SetPageError(pg);
    if (pg->mapping) mapping_set_error(pg->mapping, err);
  }
  end_page_writeback(pg);
}

void pagecache_init() {
  for (auto& q : page_wait_table) init_waitqueue_head(&q);
}

// --- Lookups -------------------------------------------------------------------------

namespace {

bool is_shadow(const void* entry) { return radix_tree_exceptional_entry(entry); }

// The page in a slot with a reference, a shadow entry, null, or RADIX_TREE_RETRY when the
// slot changed under the reader (the caller looks again). Under rcu_read_lock.
void* speculative_slot_get(void** slot) {
  for (;;) {
    void* entry = radix_tree_deref_slot(slot);
    if (!entry) return nullptr;
    if (radix_tree_exception(entry)) return radix_tree_deref_retry(entry) ? RADIX_TREE_RETRY : entry;
    auto* pg = static_cast<page*>(entry);
    page* head = compound_head(pg);
    if (!page_cache_get_speculative(head)) continue;
    // The page may have been freed and reused meanwhile.
    if (compound_head(pg) != head || unlikely(pg != *slot)) {
      put_page(head);
      continue;
    }
    return pg;
  }
}

}  // namespace

void* find_get_entry(address_space* mapping, unsigned long offset) {
  RcuReadSection rcu;
  for (;;) {
    void** slot = radix_tree_lookup_slot(&mapping->page_tree, offset);
    if (!slot) return nullptr;
    void* entry = speculative_slot_get(slot);
    if (entry != RADIX_TREE_RETRY) return entry;
  }
}

void* find_lock_entry(address_space* mapping, unsigned long offset) {
  for (;;) {
    void* entry = find_get_entry(mapping, offset);
    if (!entry || is_shadow(entry)) return entry;
    auto* pg = static_cast<page*>(entry);
    lock_page(pg);
    if (likely(pg->mapping == mapping)) return pg;
    unlock_page(pg);
    put_page(pg);
  }
}

page* pagecache_get_page(address_space* mapping, unsigned long offset, int fgp_flags, gfp_t gfp) {
  for (;;) {
    void* entry = find_get_entry(mapping, offset);
    auto* pg = is_shadow(entry) ? nullptr : static_cast<page*>(entry);
    if (pg) {
      if (fgp_flags & FIND_LOCK) {
        if (fgp_flags & FIND_NOWAIT) {
          if (!trylock_page(pg)) {
            put_page(pg);
            return nullptr;
          }
        } else {
          lock_page(pg);
        }
        if (unlikely(pg->mapping != mapping)) {
          unlock_page(pg);
          put_page(pg);
          continue;
        }
      }
      if (fgp_flags & FIND_ACCESSED) mark_page_accessed(pg);
      return pg;
    }
    if (!(fgp_flags & FIND_CREATE)) return nullptr;
    if ((fgp_flags & FIND_WRITE) && mapping_cap_account_dirty(mapping)) gfp |= __GFP_WRITE;
    if (fgp_flags & FIND_NOFS) gfp &= ~__GFP_FS;
    pg = __page_cache_alloc(gfp);
    if (!pg) return nullptr;
    if (WARN_ON_ONCE(!(fgp_flags & FIND_LOCK))) fgp_flags |= FIND_LOCK;
    if (fgp_flags & FIND_ACCESSED) __SetPageReferenced(pg);
    int err = add_to_page_cache_lru(pg, mapping, offset, gfp & GFP_RECLAIM_MASK);
    if (likely(!err)) return pg;
    put_page(pg);
    if (err != -EEXIST) return nullptr;
  }
}

namespace {

// The walk shared by the gang lookups: visits every slot from start on (tagged: only
// slots carrying the tag; contiguous: stops at the first gap) with the entry referenced
// (pages) or as it stands (shadow entries); visit returns false to stop.
template <class Visit>
void gang_walk(address_space* mapping, unsigned long start, unsigned flags, Visit visit) {
  RcuReadSection rcu;
  radix_tree_iter iter;
  void** slot;
  radix_tree_iter_init(&iter, start);
  while ((slot = radix_tree_next_chunk(&mapping->page_tree, &iter, flags))) {
    for (; slot; slot = radix_tree_next_slot(slot, &iter, flags)) {
      void* entry = speculative_slot_get(slot);
      if (!entry) {
        if (flags & RADIX_TREE_ITER_CONTIG) return;
        continue;
      }
      if (entry == RADIX_TREE_RETRY) {
        slot = radix_tree_iter_retry(&iter);
        break;
      }
      if (!visit(entry, iter.index)) return;
    }
  }
}

}  // namespace

namespace {

// Entries (pages referenced, shadow entries as they stand) with their indices.
unsigned gang_entries(address_space* mapping, unsigned long start, unsigned flags, unsigned nr_entries,
                      page** entries, unsigned long* indices) {
  unsigned ret = 0;
  if (!nr_entries) return 0;
  gang_walk(mapping, start, flags, [&](void* entry, unsigned long index) {
    indices[ret] = index;
    entries[ret++] = static_cast<page*>(entry);
    return ret < nr_entries;
  });
  return ret;
}

}  // namespace

unsigned find_get_entries(address_space* mapping, unsigned long start, unsigned nr_entries, page** entries,
                          unsigned long* indices) {
  return gang_entries(mapping, start, 0, nr_entries, entries, indices);
}

unsigned find_get_pages(address_space* mapping, unsigned long start, unsigned nr_pages, page** pages) {
  unsigned ret = 0;
  if (!nr_pages) return 0;
  gang_walk(mapping, start, 0, [&](void* entry, unsigned long) {
    if (is_shadow(entry)) return true;
    pages[ret++] = static_cast<page*>(entry);
    return ret < nr_pages;
  });
  return ret;
}

unsigned find_get_pages_contig(address_space* mapping, unsigned long index, unsigned nr_pages, page** pages) {
  unsigned ret = 0;
  if (!nr_pages) return 0;
  gang_walk(mapping, index, RADIX_TREE_ITER_CONTIG, [&](void* entry, unsigned long slot_index) {
    if (is_shadow(entry)) return false;
    auto* pg = static_cast<page*>(entry);
    // Truncated or moved meanwhile.
    if (!pg->mapping || page_to_pgoff(pg) != slot_index) {
      put_page(pg);
      return false;
    }
    pages[ret++] = pg;
    return ret < nr_pages;
  });
  return ret;
}

unsigned find_get_pages_tag(address_space* mapping, unsigned long* index, unsigned tag, unsigned nr_pages,
                            page** pages) {
  unsigned ret = 0;
  if (!nr_pages) return 0;
  gang_walk(mapping, *index, RADIX_TREE_ITER_TAGGED | tag, [&](void* entry, unsigned long) {
    // A page evicted after its node's tags were read.
    if (is_shadow(entry)) return true;
    pages[ret++] = static_cast<page*>(entry);
    return ret < nr_pages;
  });
  if (ret) *index = pages[ret - 1]->index + 1;
  return ret;
}

unsigned find_get_entries_tag(address_space* mapping, unsigned long start, unsigned tag, unsigned nr_entries,
                              page** entries, unsigned long* indices) {
  return gang_entries(mapping, start, RADIX_TREE_ITER_TAGGED | tag, nr_entries, entries, indices);
}

unsigned long page_cache_next_hole(address_space* mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void* entry = radix_tree_lookup(&mapping->page_tree, index);
    if (!entry || is_shadow(entry)) break;
    index++;
    if (index == 0) break;
  }
  return index;
}

unsigned long page_cache_prev_hole(address_space* mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void* entry = radix_tree_lookup(&mapping->page_tree, index);
    if (!entry || is_shadow(entry)) break;
    index--;
    if (index == ~0ul) break;
  }
  return index;
}

// --- Insertion and removal -------------------------------------------------------------

namespace {

int page_cache_tree_insert(address_space* mapping, page* pg, void** shadowp) {
  radix_tree_node* node;
  void** slot;
  int error = __radix_tree_create(&mapping->page_tree, pg->index, 0, &node, &slot);
  if (error) return error;
  if (void* p = radix_tree_deref_slot_protected(slot)) {
    if (!radix_tree_exceptional_entry(p)) return -EEXIST;
    mapping->nrexceptional--;
    if (shadowp) *shadowp = p;
  }
  __radix_tree_replace(&mapping->page_tree, node, slot, pg, nullptr, nullptr);
  mapping->nrpages++;
  return 0;
}

int __add_to_page_cache_locked(page* pg, address_space* mapping, unsigned long offset, gfp_t gfp,
                               void** shadowp) {
  BUG_ON(!PageLocked(pg));
  BUG_ON(PageSwapBacked(pg));
  if (radix_tree_maybe_preload(gfp & ~__GFP_HIGHMEM)) return -ENOMEM;
  get_page(pg);
  pg->mapping = mapping;
  pg->index = offset;
  int error;
  {
    SpinLockIrq g(mapping->tree_lock);
    error = page_cache_tree_insert(mapping, pg, shadowp);
    if (!error) __inc_node_page_state(pg, NR_FILE_PAGES);
  }
  if (unlikely(error)) {
    pg->mapping = nullptr;
    put_page(pg);
  }
  return error;
}

}  // namespace

int add_to_page_cache_locked(page* pg, address_space* mapping, unsigned long offset, gfp_t gfp) {
  return __add_to_page_cache_locked(pg, mapping, offset, gfp, nullptr);
}

int add_to_page_cache_lru(page* pg, address_space* mapping, unsigned long offset, gfp_t gfp) {
  void* shadow = nullptr;
  __SetPageLocked(pg);
  int ret = __add_to_page_cache_locked(pg, mapping, offset, gfp, &shadow);
  if (unlikely(ret)) {
    __ClearPageLocked(pg);
    return ret;
  }
  // No refault distance is kept yet: a page coming back where its shadow was starts
  // inactive like any other.
  ClearPageActive(pg);
  lru_cache_add(pg);
  return 0;
}

void __delete_from_page_cache(page* pg, void* shadow) {
  address_space* mapping = pg->mapping;
  if (unlikely(page_mapped(pg))) {
    pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(pg));
    dump_page(pg, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    int mapcount = page_mapcount(pg);
    if (mapping_exiting(mapping) && page_count(pg) >= mapcount + 2) {
      // The page would never be freed otherwise.
      page_mapcount_reset(pg);
      atomic_sub(mapcount, &pg->_refcount);
    }
  }
  radix_tree_node* node;
  void** slot;
  __radix_tree_lookup(&mapping->page_tree, pg->index, &node, &slot);
  radix_tree_clear_tags(&mapping->page_tree, node, slot);
  __radix_tree_replace(&mapping->page_tree, node, slot, shadow, nullptr, nullptr);
  if (shadow) {
    mapping->nrexceptional++;
    smp_wmb();
  }
  mapping->nrpages--;
  // The index stays: truncation relies on it.
  pg->mapping = nullptr;
  __dec_node_page_state(pg, NR_FILE_PAGES);
  if (PageSwapBacked(pg)) __dec_node_page_state(pg, NR_SHMEM);
  // Dirty data would be lost here: a caller error. Nothing accounts dirty pages yet, so
  // there is no count to undo.
  WARN_ON_ONCE(PageDirty(pg));
}

void delete_from_page_cache(page* pg) {
  address_space* mapping = page_mapping(pg);
  BUG_ON(!PageLocked(pg));
  void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    SpinLockIrqSave g(mapping->tree_lock);
    __delete_from_page_cache(pg, nullptr);
  }
  if (freepage) freepage(pg);
  put_page(pg);
}

int replace_page_cache_page(page* old, page* neu, gfp_t gfp) {
  BUG_ON(!PageLocked(old));
  BUG_ON(!PageLocked(neu));
  BUG_ON(neu->mapping);
  if (radix_tree_preload(gfp & ~__GFP_HIGHMEM)) return -ENOMEM;
  address_space* mapping = old->mapping;
  void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  get_page(neu);
  neu->mapping = mapping;
  neu->index = old->index;
  {
    SpinLockIrqSave g(mapping->tree_lock);
    __delete_from_page_cache(old, nullptr);
    int error = page_cache_tree_insert(mapping, neu, nullptr);
    BUG_ON(error);
    __inc_node_page_state(neu, NR_FILE_PAGES);
    if (PageSwapBacked(neu)) __inc_node_page_state(neu, NR_SHMEM);
  }
  if (freepage) freepage(old);
  put_page(old);
  return 0;
}

int try_to_release_page(page* pg, gfp_t gfp) {
  BUG_ON(!PageLocked(pg));
  if (PageWriteback(pg)) return 0;
  address_space* mapping = pg->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage) return mapping->a_ops->releasepage(pg, gfp);
  // No page carries buffers: nothing to free.
  return !PagePrivate(pg);
}


// --- Writeback of ranges and its errors ------------------------------------------------

namespace {
// Backing devices have no capabilities yet: every mapping's dirty pages are written back
// through its own operations.
bool mapping_cap_writeback_dirty(address_space*) { return true; }
}  // namespace

int filemap_check_errors(address_space* mapping) {
  int ret = 0;
  if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags)) ret = -ENOSPC;
  // An I/O error wins over running out of space.
  if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags)) ret = -EIO;
  return ret;
}

int do_writepages(address_space* mapping, writeback_control* wbc) {
  if (wbc->nr_to_write <= 0) return 0;
  if (mapping->a_ops && mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
  return 0;
}

int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode) {
  if (!mapping_cap_writeback_dirty(mapping)) return 0;
  writeback_control wbc{};
  wbc.sync_mode = sync_mode;
  wbc.nr_to_write = 0x7fffffffl;
  wbc.range_start = start;
  wbc.range_end = end;
  return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end) {
  return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}
int filemap_fdatawrite(address_space* mapping) { return filemap_fdatawrite_range(mapping, 0, 0x7fffffffffffffffll); }
int filemap_flush(address_space* mapping) { return __filemap_fdatawrite_range(mapping, 0, 0x7fffffffffffffffll, WB_SYNC_NONE); }

namespace {

// Waits for writeback of the pages of [start_byte, end_byte]; clears and reports (-EIO)
// the error flags of the pages it met.
int __filemap_fdatawait_range(address_space* mapping, loff_t start_byte, loff_t end_byte) {
  unsigned long index = static_cast<unsigned long>(start_byte >> PAGE_SHIFT);
  unsigned long end = static_cast<unsigned long>(end_byte >> PAGE_SHIFT);
  int ret = 0;
  if (end_byte < start_byte) return 0;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end) {
    unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                     static_cast<unsigned>(min<unsigned long>(end - index, PAGEVEC_SIZE - 1) + 1));
    if (!nr) break;
    for (unsigned i = 0; i < nr; i++) {
      page* pg = pvec.pages[i];
      if (pg->index > end) continue;
      wait_on_page_writeback(pg);
      if (TestClearPageError(pg)) ret = -EIO;
    }
    pagevec_release(&pvec);
    cond_resched();
  }
  return ret;
}

}  // namespace

int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end) {
  int ret = __filemap_fdatawait_range(mapping, start, end);
  int ret2 = filemap_check_errors(mapping);
  return ret ? ret : ret2;
}

int filemap_fdatawait(address_space* mapping) {
  loff_t size = i_size_read(mapping->host);
  return size ? filemap_fdatawait_range(mapping, 0, size - 1) : 0;
}

void filemap_fdatawait_keep_errors(address_space* mapping) {
  loff_t size = i_size_read(mapping->host);
  if (size) (void)__filemap_fdatawait_range(mapping, 0, size - 1);
}

int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end) {
  if (!mapping->nrpages) return filemap_check_errors(mapping);
  int err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
  // A device that went away: no point waiting for its pages.
  if (err == -EIO) return err;
  int err2 = filemap_fdatawait_range(mapping, start, end);
  return err ? err : err2;
}

int filemap_write_and_wait(address_space* mapping) { return filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll); }

// --- Buffered read ---------------------------------------------------------------------

namespace {

void ra_quarter(filp* f) { f->readahead.ra_pages /= 4; }

// Returns the page read from the cache into the iterator; see generic_file_read_iter.
ssize_t do_generic_file_read(filp* f, loff_t* ppos, iov_iter* iter, ssize_t written) {
  address_space* mapping = f->mapping;
  inode* ino = mapping->host;
  file_ra_state* ra = &f->readahead;
  int error = 0;
  loff_t maxbytes = ino->i_sb->s_maxbytes;
  if (unlikely(*ppos >= maxbytes)) return 0;
  iov_iter_truncate(iter, static_cast<u64>(maxbytes - *ppos));

  unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
  unsigned long prev_index = static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT);
  unsigned prev_offset = static_cast<unsigned>(ra->prev_pos & (PAGE_SIZE - 1));
  unsigned long last_index = static_cast<unsigned long>((*ppos + static_cast<loff_t>(iter->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));

  for (;;) {
    cond_resched();
  find_page:
    if (fatal_signal_pending(current)) {
      error = -EINTR;
      goto out;
    }
    page* pg;
    pg = find_get_page(mapping, index);
    if (!pg) {
      page_cache_sync_readahead(mapping, ra, f, index, last_index - index);
      pg = find_get_page(mapping, index);
      if (unlikely(!pg)) goto no_cached_page;
    }
    if (PageReadahead(pg)) page_cache_async_readahead(mapping, ra, f, pg, index, last_index - index);
    if (!PageUptodate(pg)) {
      // Someone else may be reading it: wait for that first.
      error = wait_on_page_locked_killable(pg);
      if (unlikely(error)) goto readpage_error;
      if (PageUptodate(pg)) goto page_ok;
      if (ino->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate) goto page_not_up_to_date;
      if (unlikely(iter->type & IOV_KIND_PIPE)) goto page_not_up_to_date;
      if (!trylock_page(pg)) goto page_not_up_to_date;
      if (!pg->mapping) goto page_not_up_to_date_locked;
      if (!mapping->a_ops->is_partially_uptodate(pg, offset, iter->count)) goto page_not_up_to_date_locked;
      unlock_page(pg);
    }
  page_ok: {
    loff_t isize = i_size_read(ino);
    unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
    if (unlikely(!isize || index > end_index)) {
      put_page(pg);
      goto out;
    }
    unsigned long nr = PAGE_SIZE;
    if (index == end_index) {
      nr = static_cast<unsigned long>(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (nr <= offset) {
        put_page(pg);
        goto out;
      }
    }
    nr -= offset;
    if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
    // A read that continues exactly where the last one stopped touches the page once.
    if (prev_index != index || offset != prev_offset) mark_page_accessed(pg);
    prev_index = index;
    size_t ret = copy_page_to_iter(pg, offset, nr, iter);
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    prev_offset = static_cast<unsigned>(offset);
    put_page(pg);
    written += static_cast<ssize_t>(ret);
    if (!iov_iter_count(iter)) goto out;
    if (ret < nr) {
      error = -EFAULT;
      goto out;
    }
    continue;
  }
  page_not_up_to_date:
    error = lock_page_killable(pg);
    if (unlikely(error)) goto readpage_error;
  page_not_up_to_date_locked:
    if (!pg->mapping) {
      unlock_page(pg);
      put_page(pg);
      continue;
    }
    if (PageUptodate(pg)) {
      unlock_page(pg);
      goto page_ok;
    }
  readpage:
    ClearPageError(pg);
    error = mapping->a_ops->readpage(f, pg);
    if (unlikely(error)) {
      if (error == AOP_TRUNCATED_PAGE) {
        put_page(pg);
        error = 0;
        goto find_page;
      }
      goto readpage_error;
    }
    if (!PageUptodate(pg)) {
      error = lock_page_killable(pg);
      if (unlikely(error)) goto readpage_error;
      if (!PageUptodate(pg)) {
        if (pg->mapping == nullptr) {
          // Invalidated meanwhile.
          unlock_page(pg);
          put_page(pg);
          goto find_page;
        }
        unlock_page(pg);
        ra_quarter(f);
        error = -EIO;
        goto readpage_error;
      }
      unlock_page(pg);
    }
    goto page_ok;
  readpage_error:
    put_page(pg);
    goto out;
  no_cached_page:
    pg = page_cache_alloc_cold(mapping);
    if (!pg) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
    if (error) {
      put_page(pg);
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }
out:
  ra->prev_pos = static_cast<loff_t>(prev_index) << PAGE_SHIFT | prev_offset;
  *ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
  file_accessed(f);
  return written ? written : error;
}

}  // namespace

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter) {
  filp* f = iocb->file;
  ssize_t retval = 0;
  size_t count = iov_iter_count(iter);
  if (!count) return 0;
  if (iocb->flags & KIOCB_DIRECT) {
    address_space* mapping = f->mapping;
    inode* ino = mapping->host;
    loff_t size = i_size_read(ino);
    retval = filemap_write_and_wait_range(mapping, iocb->pos, iocb->pos + static_cast<loff_t>(count) - 1);
    if (retval) return retval;
    file_accessed(f);
    iov_iter data = *iter;
    retval = mapping->a_ops->direct_IO(iocb, &data);
    if (retval >= 0) {
      iocb->pos += retval;
      iov_iter_advance(iter, static_cast<size_t>(retval));
    }
    // Done unless a short direct read left bytes before the end of the file to read
    // through the cache.
    if (retval < 0 || !iov_iter_count(iter) || iocb->pos >= size) return retval;
  }
  return do_generic_file_read(f, &iocb->pos, iter, retval);
}

// --- Buffered write ----------------------------------------------------------------------

ssize_t generic_write_checks(kiocb* iocb, iov_iter* from) {
  filp* f = iocb->file;
  inode* ino = f->mapping->host;
  unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
  if (!iov_iter_count(from)) return 0;
  if (iocb->flags & KIOCB_APPEND) iocb->pos = i_size_read(ino);
  loff_t pos = iocb->pos;
  if (limit != RLIM_INFINITY) {
    if (pos >= static_cast<loff_t>(limit)) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    iov_iter_truncate(from, static_cast<u64>(static_cast<loff_t>(limit) - pos));
  }
  // Without the large-file flag a file stops at 2 GB - 1.
  if (unlikely(pos + static_cast<loff_t>(iov_iter_count(from)) > MAX_NON_LFS && !(f->open_flags & O_LARGEFILE))) {
    if (pos >= MAX_NON_LFS) return -EFBIG;
    iov_iter_truncate(from, static_cast<u64>(MAX_NON_LFS - pos));
  }
  loff_t maxbytes = ino->i_sb->s_maxbytes;
  if (unlikely(pos >= maxbytes)) return -EFBIG;
  iov_iter_truncate(from, static_cast<u64>(maxbytes - pos));
  return static_cast<ssize_t>(iov_iter_count(from));
}

ssize_t generic_perform_write(filp* f, iov_iter* i, loff_t pos) {
  address_space* mapping = f->mapping;
  const address_operations* a_ops = mapping->a_ops;
  long status = 0;
  ssize_t written = 0;
  unsigned flags = 0;
  // Copies from kernel memory cannot fault.
  if (!iter_is_iovec(i)) flags |= AOP_FLAG_UNINTERRUPTIBLE;
  do {
    unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
    unsigned long bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_count(i));
  again:
    // Fault the source in before the page is locked: the source may be a mapped page of
    // this very file.
    if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
      status = -EFAULT;
      break;
    }
    if (fatal_signal_pending(current)) {
      status = -EINTR;
      break;
    }
    page* pg;
    void* fsdata;
    status = a_ops->write_begin(f, mapping, pos, static_cast<unsigned>(bytes), flags, &pg, &fsdata);
    if (unlikely(status < 0)) break;
    if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
    size_t copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
    flush_dcache_page(pg);
    status = a_ops->write_end(f, mapping, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied), pg,
                              fsdata);
    if (unlikely(status < 0)) break;
    copied = static_cast<size_t>(status);
    cond_resched();
    iov_iter_advance(i, copied);
    if (unlikely(copied == 0)) {
      // A short segment that faulted: try again with what that segment holds.
      bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
      goto again;
    }
    pos += static_cast<loff_t>(copied);
    written += static_cast<ssize_t>(copied);
    balance_dirty_pages_ratelimited(mapping);
  } while (iov_iter_count(i));
  return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from) {
  filp* f = iocb->file;
  address_space* mapping = f->mapping;
  inode* ino = mapping->host;
  loff_t pos = iocb->pos;
  size_t write_len = iov_iter_count(from);
  unsigned long end = static_cast<unsigned long>((pos + static_cast<loff_t>(write_len) - 1) >> PAGE_SHIFT);
  ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(write_len) - 1);
  if (written) return written;
  if (mapping->nrpages) {
    written = invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end);
    // A page that cannot go: write through the cache instead.
    if (written) return written == -EBUSY ? 0 : written;
  }
  iov_iter data = *from;
  written = mapping->a_ops->direct_IO(iocb, &data);
  if (mapping->nrpages)
    (void)invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end);
  if (written > 0) {
    pos += written;
    iov_iter_advance(from, static_cast<size_t>(written));
    if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
      i_size_write(ino, pos);
      mark_inode_dirty(ino);
    }
    iocb->pos = pos;
  }
  return written;
}

ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from) {
  filp* f = iocb->file;
  address_space* mapping = f->mapping;
  ssize_t written = 0;
  ssize_t status;
  ssize_t err = file_remove_privs(f);
  if (err) return err;
  err = file_update_time(f);
  if (err) return err;
  if (iocb->flags & KIOCB_DIRECT) {
    written = generic_file_direct_write(iocb, from);
    if (written < 0 || !iov_iter_count(from)) return written;
    loff_t pos = iocb->pos;
    status = generic_perform_write(f, from, pos);
    if (unlikely(status < 0)) return written ? written : status;
    loff_t endbyte = pos + status - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
      iocb->pos = endbyte + 1;
      written += status;
      (void)invalidate_mapping_pages(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
                                     static_cast<unsigned long>(endbyte >> PAGE_SHIFT));
    }
    return written ? written : err;
  }
  written = generic_perform_write(f, from, iocb->pos);
  if (likely(written > 0)) iocb->pos += written;
  return written;
}

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from) {
  filp* f = iocb->file;
  inode* ino = f->mapping->host;
  ssize_t ret;
  inode_lock(ino);
  ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(ino);
  if (ret > 0 && (iocb->flags & KIOCB_DSYNC) && f->fops->fsync) {
    int err = f->fops->fsync(f, iocb->pos - ret, iocb->pos - 1, (iocb->flags & KIOCB_SYNC) ? 0 : 1);
    if (err < 0) ret = err;
  }
  return ret;
}

// --- Reading one page, and writing one -------------------------------------------------

namespace {

page* do_read_cache_page(address_space* mapping, unsigned long index, filler_t* filler, void* data, gfp_t gfp) {
  int err;
  page* pg;
repeat:
  pg = find_get_page(mapping, index);
  if (!pg) {
    pg = __page_cache_alloc(gfp | __GFP_COLD);
    if (!pg) return ERR_PTR<page>(-ENOMEM);
    err = add_to_page_cache_lru(pg, mapping, index, gfp);
    if (unlikely(err)) {
      put_page(pg);
      if (err == -EEXIST) goto repeat;
      return ERR_PTR<page>(err);
    }
  filler:
    err = filler(data, pg);
    if (err < 0) {
      put_page(pg);
      return ERR_PTR<page>(err);
    }
    wait_on_page_locked(pg);
    if (!PageUptodate(pg)) {
      put_page(pg);
      return ERR_PTR<page>(-EIO);
    }
    goto out;
  }
  if (PageUptodate(pg)) goto out;
  wait_on_page_locked(pg);
  if (PageUptodate(pg)) goto out;
  lock_page(pg);
  if (!pg->mapping) {
    unlock_page(pg);
    put_page(pg);
    goto repeat;
  }
  if (PageUptodate(pg)) {
    unlock_page(pg);
    goto out;
  }
  goto filler;
out:
  mark_page_accessed(pg);
  return pg;
}

int readpage_filler(void* data, page* pg) {
  auto* mapping = static_cast<address_space*>(data);
  return mapping->a_ops->readpage(nullptr, pg);
}

}  // namespace

page* read_cache_page(address_space* mapping, unsigned long index, filler_t* filler, void* data) {
  return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp) {
  return do_read_cache_page(mapping, index, readpage_filler, mapping, gfp);
}

page* grab_cache_page_write_begin(address_space* mapping, unsigned long index, unsigned flags) {
  int fgp_flags = FIND_LOCK | FIND_WRITE | FIND_CREATE;
  if (flags & AOP_FLAG_NOFS) fgp_flags |= FIND_NOFS;
  page* pg = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
  if (pg) wait_for_stable_page(pg);
  return pg;
}

int pagecache_write_begin(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata) {
  return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                        void* fsdata) {
  return mapping->a_ops->write_end(f, mapping, pos, len, copied, pg, fsdata);
}

// --- Faults on file areas ------------------------------------------------------------

namespace {

// Fault results and the retried flag.
constexpr int kFaultOom = FR_OOM, kFaultSigbus = FR_SIGBUS, kFaultMajor = FR_MAJOR, kFaultNopage = FR_DONE,
              kFaultLocked = FR_LOCKED, kFaultRetry = FR_RETRY;
constexpr unsigned kFaultTried = FLT_RETRIED;
constexpr unsigned MMAP_LOTSAMISS = 100;

unsigned long size_in_pages(inode* ino) {
  return static_cast<unsigned long>((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// A missing page at a fault: read around it, unless the file misses too often.
void do_sync_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, filp* f, unsigned long offset) {
  address_space* mapping = f->mapping;
  if (vma->flags & VM_RAND_READ) return;
  if (!ra->ra_pages) return;
  if (vma->flags & VM_SEQ_READ) {
    page_cache_sync_readahead(mapping, ra, f, offset, ra->ra_pages);
    return;
  }
  if (ra->mmap_miss < MMAP_LOTSAMISS * 10) ra->mmap_miss++;
  if (ra->mmap_miss > MMAP_LOTSAMISS) return;
  ra->start = offset > ra->ra_pages / 2 ? offset - ra->ra_pages / 2 : 0;
  ra->size = ra->ra_pages;
  ra->async_size = ra->ra_pages / 4;
  (void)ra_submit(ra, mapping, f);
}

void do_async_mmap_readahead(vm_area_struct* vma, file_ra_state* ra, filp* f, page* pg, unsigned long offset) {
  if (vma->flags & VM_RAND_READ) return;
  if (ra->mmap_miss > 0) ra->mmap_miss--;
  if (PageReadahead(pg)) page_cache_async_readahead(f->mapping, ra, f, pg, offset, ra->ra_pages);
}

// Reads a missing page into the cache: 0 (also when someone else inserted it), or an
// error.
int page_cache_read(filp* f, unsigned long offset, gfp_t gfp) {
  address_space* mapping = f->mapping;
  int ret;
  do {
    page* pg = __page_cache_alloc(gfp | __GFP_COLD);
    if (!pg) return -ENOMEM;
    ret = add_to_page_cache_lru(pg, mapping, offset, gfp & GFP_KERNEL);
    if (ret == 0)
      ret = mapping->a_ops->readpage(f, pg);
    else if (ret == -EEXIST)
      ret = 0;
    put_page(pg);
  } while (ret == AOP_TRUNCATED_PAGE);
  return ret;
}

}  // namespace

int filemap_fault_page(vm_area_struct* vma, unsigned long offset, unsigned flags, gfp_t gfp, page** pagep) {
  filp* f = vma->file;
  address_space* mapping = f->mapping;
  inode* ino = mapping->host;
  file_ra_state* ra = &f->readahead;
  int ret = 0;
  int error;
  if (unlikely(offset >= size_in_pages(ino))) return kFaultSigbus;
  page* pg = find_get_page(mapping, offset);
  if (likely(pg) && !(flags & kFaultTried)) {
    do_async_mmap_readahead(vma, ra, f, pg, offset);
  } else if (!pg) {
    do_sync_mmap_readahead(vma, ra, f, offset);
    count_vm_event(PGMAJFAULT);
    ret = kFaultMajor;
  retry_find:
    pg = find_get_page(mapping, offset);
    if (!pg) goto no_cached_page;
  }
  if (!lock_page_or_retry(pg, vma->owner, flags)) {
    put_page(pg);
    return ret | kFaultRetry;
  }
  // Truncated meanwhile.
  if (unlikely(pg->mapping != mapping)) {
    unlock_page(pg);
    put_page(pg);
    goto retry_find;
  }
  if (unlikely(!PageUptodate(pg))) goto page_not_uptodate;
  // The size may have shrunk while the page was read.
  if (unlikely(offset >= size_in_pages(ino))) {
    unlock_page(pg);
    put_page(pg);
    return kFaultSigbus;
  }
  *pagep = pg;
  return ret | kFaultLocked;

no_cached_page:
  error = page_cache_read(f, offset, gfp);
  if (error >= 0) goto retry_find;
  if (error == -ENOMEM) return kFaultOom;
  return kFaultSigbus;

page_not_uptodate:
  ClearPageError(pg);
  error = mapping->a_ops->readpage(f, pg);
  if (!error) {
    wait_on_page_locked(pg);
    if (!PageUptodate(pg)) error = -EIO;
  }
  put_page(pg);
  if (!error || error == AOP_TRUNCATED_PAGE) goto retry_find;
  // A failing device is not hammered with large windows.
  ra_quarter(f);
  return kFaultSigbus;
}

void filemap_map_pages_range(vm_area_struct* vma, unsigned long start_pgoff, unsigned long end_pgoff,
                             bool (*install)(void* ctx, page* pg, unsigned long pgoff), void* ctx) {
  filp* f = vma->file;
  address_space* mapping = f->mapping;
  file_ra_state* ra = &f->readahead;
  gang_walk(mapping, start_pgoff, 0, [&](void* entry, unsigned long index) {
    if (index > end_pgoff) {
      if (!is_shadow(entry)) put_page(static_cast<page*>(entry));
      return false;
    }
    if (is_shadow(entry)) return true;
    auto* pg = static_cast<page*>(entry);
    if (!PageUptodate(pg) || PageReadahead(pg) || !trylock_page(pg)) {
      put_page(pg);
      return true;
    }
    if (pg->mapping != mapping || !PageUptodate(pg) || index >= size_in_pages(mapping->host)) {
      unlock_page(pg);
      put_page(pg);
      return true;
    }
    if (ra->mmap_miss > 0) ra->mmap_miss--;
    // On success the reference passes to the mapping.
    if (!install(ctx, pg, index)) put_page(pg);
    unlock_page(pg);
    return true;
  });
}

int filemap_page_mkwrite_page(vm_area_struct* vma, page* pg) {
  inode* ino = file_inode(vma->file);
  int ret = kFaultLocked;
  sb_start_pagefault(ino->i_sb);
  (void)file_update_time(vma->file);
  lock_page(pg);
  if (pg->mapping != ino->i_mapping) {
    unlock_page(pg);
    ret = kFaultNopage;
  } else {
    // Dirty before anything else, so that a freeze in progress sees it and write-protects
    // it again.
    (void)set_page_dirty(pg);
    wait_for_stable_page(pg);
  }
  sb_end_pagefault(ino->i_sb);
  return ret;
}

// --- The operations of file areas ---------------------------------------------------------

namespace {

// Fault-around: each cached page found goes into the entry for its address, the first
// at the window's start (the fault record's address when map_pages is called).
struct around_ctx {
  fault_context* fc;
  unsigned long start;
  unsigned long first;
};

bool install_around(void* ctx, page* pg, unsigned long pgoff) {
  auto* a = static_cast<around_ctx*>(ctx);
  fault_context* fc = a->fc;
  unsigned long addr = a->start + ((pgoff - a->first) << PAGE_SHIFT);
  if (fc->entry) fc->entry += (addr - fc->fault_address) >> PAGE_SHIFT;
  fc->fault_address = addr;
  return alloc_set_pte(fc, nullptr, pg) == 0;
}

}  // namespace

int filemap_fault(vm_area_struct* area, vm_fault* vmf) {
  return filemap_fault_page(area, vmf->file_index, vmf->fault_flags, vmf->alloc_mask, &vmf->result_page);
}

void filemap_map_pages(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff) {
  around_ctx a{vmf, vmf->fault_address, start_pgoff};
  filemap_map_pages_range(vmf->area, start_pgoff, end_pgoff, install_around, &a);
}

int filemap_page_mkwrite(vm_area_struct* area, vm_fault* vmf) {
  return filemap_page_mkwrite_page(area, vmf->result_page);
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault, .map_pages = filemap_map_pages, .page_mkwrite = filemap_page_mkwrite};

// A file whose mapping reads pages may be mapped; its faults go through the page cache.
int generic_file_mmap(filp* f, vm_area_struct* vma) {
  if (!f->mapping->a_ops || !f->mapping->a_ops->readpage) return -ENOEXEC;
  file_accessed(f);
  vma->ops = &generic_file_vm_ops;
  return 0;
}

// Mapped read-only: a shared writable mapping is refused.
int generic_file_readonly_mmap(filp* f, vm_area_struct* vma) {
  if ((vma->flags & VM_SHARED) && (vma->flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(f, vma);
}

}  // namespace krevo

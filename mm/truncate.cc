// Truncation and invalidation of the page cache: truncation removes every page of a range
// (waiting for I/O) and zeroes the partial pages at its edges; invalidation removes only
// what can go without harm and reports the rest.
#include <krevo/bitops.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pagemap.h>
#include <krevo/pagevec.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/swap.h>
#include <krevo/uio.h>
#include "asm/cacheflush.h"

namespace krevo {

// Unmapping a file range from every address space (no page-cache page is mapped into
// user space before file faults exist: nothing to undo). Weak: the page-table code owns it.
__attribute__((weak)) void unmap_mapping_range(address_space*, loff_t, loff_t, int) {}

namespace {

constexpr unsigned long kEnd = ~0ul;

bool page_has_private(const page* pg) { return PagePrivate(pg) || PagePrivate2(pg); }

// tmpfs keeps swap entries in its tree: not shadow entries to clear here.
bool shmem_mapping(const address_space*) { return false; }

void zero_user_segment(page* pg, unsigned start, unsigned end) {
  memzero_page(pg, start, end - start);
  flush_dcache_page(pg);
}

// Dirtiness of a page about to leave the cache is dropped (nothing accounts dirty pages
// yet, so there is no count to undo).
void cancel_dirty_page(page* pg) { ClearPageDirty(pg); }

// Freezes the count at exactly `expected` (0 then), so that no lookup takes a new
// reference while the page leaves the cache.
bool page_ref_freeze(page* pg, int expected) { return atomic_cmpxchg(&pg->_refcount, expected, 0) == expected; }
void page_ref_unfreeze(page* pg, int count) {
  smp_mb();
  atomic_set(&pg->_refcount, count);
}

// Removes a clean, locked page held by the caller and the cache only: 1 if it went.
int remove_clean_page(address_space* mapping, page* pg) {
  void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    SpinLockIrqSave g(mapping->tree_lock);
    if (!page_ref_freeze(pg, 2)) return 0;
    if (unlikely(PageDirty(pg))) {
      page_ref_unfreeze(pg, 2);
      return 0;
    }
    __delete_from_page_cache(pg, nullptr);
  }
  if (freepage) freepage(pg);
  page_ref_unfreeze(pg, 1);
  return 1;
}

void truncate_exceptional_entry(address_space* mapping, unsigned long index, void* entry) {
  if (shmem_mapping(mapping)) return;
  clear_shadow_entry(mapping, index, entry);
}

// The invalidation of one page for invalidate_inode_pages2_range: 1 if it went.
int invalidate_complete_page2(address_space* mapping, page* pg) {
  if (pg->mapping != mapping) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL)) return 0;
  void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  {
    SpinLockIrqSave g(mapping->tree_lock);
    if (PageDirty(pg)) return 0;
    __delete_from_page_cache(pg, nullptr);
  }
  if (freepage) freepage(pg);
  put_page(pg);  // the cache's
  return 1;
}

int do_launder_page(address_space* mapping, page* pg) {
  if (!PageDirty(pg)) return 0;
  if (pg->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_page) return 0;
  return mapping->a_ops->launder_page(pg);
}

// Zeroes [from, to) of a cached page, waiting for its writeback, and drops that part of
// its private data.
void truncate_partial_page(address_space* mapping, unsigned long index, unsigned from, unsigned to) {
  page* pg = find_lock_page(mapping, index);
  if (!pg) return;
  wait_on_page_writeback(pg);
  zero_user_segment(pg, from, to);
  if (page_has_private(pg)) do_invalidatepage(pg, from, to - from);
  unlock_page(pg);
  put_page(pg);
}

}  // namespace

void clear_shadow_entry(address_space* mapping, unsigned long index, void* entry) {
  SpinLockIrq g(mapping->tree_lock);
  radix_tree_node* node;
  void** slot;
  if (!__radix_tree_lookup(&mapping->page_tree, index, &node, &slot)) return;
  if (*slot != entry) return;
  __radix_tree_replace(&mapping->page_tree, node, slot, nullptr, nullptr, nullptr);
  mapping->nrexceptional--;
}

void do_invalidatepage(page* pg, unsigned offset, unsigned length) {
  address_space* mapping = pg->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->invalidatepage) mapping->a_ops->invalidatepage(pg, offset, length);
  // No page carries buffers: nothing else to drop.
}

int truncate_inode_page(address_space* mapping, page* pg) {
  if (page_mapped(pg))
    unmap_mapping_range(mapping, static_cast<loff_t>(pg->index) << PAGE_SHIFT, PAGE_SIZE, 0);
  if (pg->mapping != mapping) return -EIO;
  if (page_has_private(pg)) do_invalidatepage(pg, 0, PAGE_SIZE);
  // After the invalidation: some file systems redirty a page while invalidating it.
  cancel_dirty_page(pg);
  ClearPageMappedToDisk(pg);
  delete_from_page_cache(pg);
  return 0;
}

int generic_error_remove_page(address_space* mapping, page* pg) {
  if (!mapping) return -EINVAL;
  if (!S_ISREG(mapping->host->i_mode)) return -EIO;
  return truncate_inode_page(mapping, pg);
}

int invalidate_inode_page(page* pg) {
  address_space* mapping = page_mapping(pg);
  if (!mapping) return 0;
  if (PageDirty(pg) || PageWriteback(pg)) return 0;
  if (page_mapped(pg)) return 0;
  if (pg->mapping != mapping) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, 0)) return 0;
  return remove_clean_page(mapping, pg);
}

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend) {
  if (mapping->nrpages == 0 && mapping->nrexceptional == 0) return;
  unsigned partial_start = static_cast<unsigned>(lstart & (PAGE_SIZE - 1));
  unsigned partial_end = static_cast<unsigned>((lend + 1) & (PAGE_SIZE - 1));
  unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long end = lend == -1 ? kEnd : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);

  pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  pagevec_init(&pvec, 0);
  // First pass: what can go without waiting.
  unsigned long index = start;
  while (index < end && pagevec_lookup_entries(&pvec, mapping, index,
                                               static_cast<unsigned>(min<unsigned long>(end - index, PAGEVEC_SIZE)),
                                               indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(pg)) {
        truncate_exceptional_entry(mapping, index, pg);
        continue;
      }
      if (!trylock_page(pg)) continue;
      WARN_ON(page_to_pgoff(pg) != index);
      if (PageWriteback(pg)) {
        unlock_page(pg);
        continue;
      }
      (void)truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    index++;
  }

  if (partial_start) {
    unsigned top = PAGE_SIZE;
    if (start > end) {
      // The whole range lies within this one page.
      top = partial_end;
      partial_end = 0;
    }
    truncate_partial_page(mapping, start - 1, partial_start, top);
  }
  if (partial_end) truncate_partial_page(mapping, end, 0, partial_end);
  // The range lay within one page.
  if (start >= end) return;

  // Second pass: everything, waiting for locks and writeback.
  index = start;
  for (;;) {
    cond_resched();
    if (!pagevec_lookup_entries(&pvec, mapping, index,
                                static_cast<unsigned>(min<unsigned long>(end - index, PAGEVEC_SIZE)), indices)) {
      if (index == start) break;
      index = start;
      continue;
    }
    if (index == start && indices[0] >= end) {
      pagevec_remove_exceptionals(&pvec);
      pagevec_release(&pvec);
      break;
    }
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = indices[i];
      if (index >= end) {
        // Restart the pass to make sure every page of the range is gone.
        index = start - 1;
        break;
      }
      if (radix_tree_exceptional_entry(pg)) {
        truncate_exceptional_entry(mapping, index, pg);
        continue;
      }
      lock_page(pg);
      WARN_ON(page_to_pgoff(pg) != index);
      wait_on_page_writeback(pg);
      (void)truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    index++;
  }
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space* mapping) {
  set_bit(AS_EXITING, &mapping->flags);
  unsigned long nrpages = READ_ONCE(mapping->nrpages);
  smp_rmb();
  unsigned long nrexceptional = READ_ONCE(mapping->nrexceptional);
  if (nrpages || nrexceptional) {
    // A deletion that saw the mapping not exiting has finished once the lock is free.
    { SpinLockIrq g(mapping->tree_lock); }
    truncate_inode_pages(mapping, 0);
  }
}

void truncate_pagecache(inode* ino, loff_t newsize) {
  address_space* mapping = ino->i_mapping;
  loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  unmap_mapping_range(mapping, holebegin, 0, 1);
  truncate_inode_pages(mapping, newsize);
  // A fault may have brought a page back in between.
  unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode* ino, loff_t newsize) {
  loff_t oldsize = ino->i_size;
  i_size_write(ino, newsize);
  if (newsize > oldsize) pagecache_isize_extended(ino, oldsize, newsize);
  truncate_pagecache(ino, newsize);
}

void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend) {
  address_space* mapping = ino->i_mapping;
  loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
  if (unmap_end > unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(inode* ino, loff_t from, loff_t to) {
  WARN_ON(to > i_size_read(ino));
  unsigned bsize = 1u << ino->i_blkbits;
  if (from >= to || bsize == PAGE_SIZE) return;
  loff_t rounded_from = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
  if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1))) return;
  unsigned long index = static_cast<unsigned long>(from >> PAGE_SHIFT);
  page* pg = find_lock_page(ino->i_mapping, index);
  if (!pg) return;
  // The next write fault lets the file system allocate the blocks the new size exposed.
  if (page_mkclean(pg)) set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
}

namespace {

// The walk of both invalidations: batches of entries of [start, end]; shadow entries are
// cleared, each page is handed to fn.
template <class Fn>
void invalidate_walk(address_space* mapping, unsigned long start, unsigned long end, Fn fn) {
  pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = start;
  pagevec_init(&pvec, 0);
  while (index <= end &&
         pagevec_lookup_entries(&pvec, mapping, index,
                                static_cast<unsigned>(min<unsigned long>(end - index, PAGEVEC_SIZE - 1) + 1),
                                indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = indices[i];
      if (index > end) break;
      if (radix_tree_exceptional_entry(pg)) {
        truncate_exceptional_entry(mapping, index, pg);
        continue;
      }
      fn(pg, index);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    if (index == kEnd) break;
    index++;
  }
}

}  // namespace

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end) {
  unsigned long count = 0;
  invalidate_walk(mapping, start, end, [&](page* pg, unsigned long index) {
    if (!trylock_page(pg)) return;
    WARN_ON(page_to_pgoff(pg) != index);
    int ret = invalidate_inode_page(pg);
    unlock_page(pg);
    // Not wanted any more: a hint for reclaim.
    if (!ret) deactivate_file_page(pg);
    count += static_cast<unsigned long>(ret);
  });
  return count;
}

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end) {
  int ret = 0;
  bool did_range_unmap = false;
  invalidate_walk(mapping, start, end, [&](page* pg, unsigned long index) {
    lock_page(pg);
    WARN_ON(page_to_pgoff(pg) != index);
    if (pg->mapping != mapping) {
      unlock_page(pg);
      return;
    }
    wait_on_page_writeback(pg);
    if (page_mapped(pg)) {
      if (!did_range_unmap) {
        // The rest of the range in one go.
        unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT,
                            static_cast<loff_t>(1 + end - index) << PAGE_SHIFT, 0);
        did_range_unmap = true;
      } else {
        unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT, PAGE_SIZE, 0);
      }
    }
    int ret2 = do_launder_page(mapping, pg);
    if (ret2 == 0 && !invalidate_complete_page2(mapping, pg)) ret2 = -EBUSY;
    if (ret2 < 0) ret = ret2;
    unlock_page(pg);
  });
  return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, kEnd); }

}  // namespace krevo

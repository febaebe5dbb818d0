// LRU lists and page vectors: batching and draining, the two-touch promotion, rotation
// and deactivation hints, and the release of the last reference.
#include <gtest/gtest.h>

#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "pagecache_support.h"
#include <krevo/mm.h>
#include <krevo/pagevec.h>
#include <krevo/swap.h>
#include <krevo/uio.h>
#include <krevo/vmstat.h>

using namespace krevo;
using pagecache_test::Board;

namespace {

long lru_count(node_stat_item item) { return static_cast<long>(node_page_state_snapshot(&contig_page_data, item)); }
list_head& lru_list_of(lru_list l) { return node_lruvec(&contig_page_data)->lists[l]; }
bool at_head(page* pg, lru_list l) { return lru_list_of(l).next == &pg->lru; }
bool at_tail(page* pg, lru_list l) { return lru_list_of(l).prev == &pg->lru; }

// A file page on the inactive list, held by the caller.
page* lru_page() {
  page* pg = alloc_page(GFP_KERNEL);
  lru_cache_add(pg);
  lru_add_drain();
  return pg;
}

KERNEL_TEST_ON(Board, Lru, BatchesOfFourteen) {
  long inactive = lru_count(NR_INACTIVE_FILE);
  std::vector<page*> pages;
  for (int i = 0; i < 13; i++) {
    pages.push_back(alloc_page(GFP_KERNEL));
    lru_cache_add(pages.back());
  }
  for (page* pg : pages) EXPECT_FALSE(PageLRU(pg));
  EXPECT_EQ(page_count(pages[0]), 2);  // the vector's reference
  pages.push_back(alloc_page(GFP_KERNEL));
  lru_cache_add(pages.back());  // the 14th drains the vector
  for (page* pg : pages) {
    EXPECT_TRUE(PageLRU(pg));
    EXPECT_EQ(page_count(pg), 1);
  }
  EXPECT_EQ(lru_count(NR_INACTIVE_FILE), inactive + 14);
  EXPECT_TRUE(at_head(pages.back(), LRU_INACTIVE_FILE));
  // A compound page never waits in a vector.
  page* big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
  lru_cache_add(big);
  EXPECT_TRUE(PageLRU(big));
  EXPECT_EQ(lru_count(NR_INACTIVE_FILE), inactive + 16);
  // Last references: each page leaves its list as it is freed.
  put_page(big);
  release_pages(pages.data(), static_cast<int>(pages.size()), false);
  EXPECT_EQ(lru_count(NR_INACTIVE_FILE), inactive);
}

KERNEL_TEST_ON(Board, Lru, TwoTouchPromotion) {
  long active = lru_count(NR_ACTIVE_FILE);
  // Still waiting in the add vector: the second touch marks it to be added active.
  page* pg = alloc_page(GFP_KERNEL);
  lru_cache_add(pg);
  mark_page_accessed(pg);
  EXPECT_TRUE(PageReferenced(pg));
  EXPECT_FALSE(PageActive(pg));
  mark_page_accessed(pg);
  EXPECT_TRUE(PageActive(pg));
  EXPECT_FALSE(PageReferenced(pg));
  EXPECT_FALSE(PageLRU(pg));
  lru_add_drain();
  EXPECT_TRUE(at_head(pg, LRU_ACTIVE_FILE));
  EXPECT_EQ(lru_count(NR_ACTIVE_FILE), active + 1);
  // Already active: only referenced.
  mark_page_accessed(pg);
  EXPECT_TRUE(PageReferenced(pg));
  // On a list: activated through the activation vector.
  page* q = lru_page();
  mark_page_accessed(q);
  mark_page_accessed(q);
  EXPECT_FALSE(PageActive(q));
  lru_add_drain();
  EXPECT_TRUE(PageActive(q));
  EXPECT_TRUE(at_head(q, LRU_ACTIVE_FILE));
  put_page(pg);
  put_page(q);
  EXPECT_EQ(lru_count(NR_ACTIVE_FILE), active);
}

// The hints, as a table: where the page ends up.
KERNEL_TEST_ON(Board, Lru, RotationAndDeactivation) {
  enum class Where { Head, Tail };
  struct Case {
    const char* what;
    void (*prepare)(page*);
    void (*hint)(page*);
    Where where;
    bool reclaim;
  };
  const Case cases[] = {
      {"clean: rotated", [](page*) {}, rotate_reclaimable_page, Where::Tail, false},
      {"dirty: not rotated", [](page* p) { SetPageDirty(p); }, rotate_reclaimable_page, Where::Head, false},
      {"locked: not rotated", [](page* p) { SetPageLocked(p); }, rotate_reclaimable_page, Where::Head, false},
      {"clean: deactivated to the tail", [](page*) {}, deactivate_file_page, Where::Tail, false},
      {"dirty: deactivated to the head, marked", [](page* p) { SetPageDirty(p); }, deactivate_file_page,
       Where::Head, true},
      {"mapped: left", [](page* p) { atomic_set(&p->_mapcount, 0); }, deactivate_file_page, Where::Head, false},
  };
  for (const Case& c : cases) {
    page* other = lru_page();
    page* pg = lru_page();
    page* newest = lru_page();  // pg is neither first nor last
    c.prepare(pg);
    c.hint(pg);
    lru_add_drain();
    list_head& l = lru_list_of(LRU_INACTIVE_FILE);
    if (c.where == Where::Tail) {
      EXPECT_TRUE(at_tail(pg, LRU_INACTIVE_FILE)) << c.what;
    } else {
      EXPECT_EQ(l.next, c.reclaim ? &pg->lru : &newest->lru) << c.what;
    }
    EXPECT_EQ(PageReclaim(pg), c.reclaim) << c.what;
    ClearPageDirty(pg);
    ClearPageLocked(pg);
    ClearPageReclaim(pg);
    page_mapcount_reset(pg);
    put_page(pg);
    put_page(other);
    put_page(newest);
  }
}

KERNEL_TEST_ON(Board, Lru, ReleaseOnlyDropsAReferenceInUse) {
  page* pg = lru_page();
  get_page(pg);
  release_pages(&pg, 1, false);
  EXPECT_TRUE(PageLRU(pg));
  EXPECT_EQ(page_count(pg), 1);
  put_page(pg);
}

KERNEL_TEST_ON(Board, Lru, VectorsOfEntries) {
  pagevec pvec;
  pagevec_init(&pvec, 0);
  for (std::uintptr_t i = 0; i < 3; i++) pagevec_add(&pvec, static_cast<page*>(pagecache_test::shadow(i)));
  pagevec_remove_exceptionals(&pvec);
  EXPECT_EQ(pagevec_count(&pvec), 0u);

  // Kernel buffers: whole pages only; the first short segment stops it with a warning.
  page* a = alloc_page(GFP_KERNEL);
  page* b = alloc_page(GFP_KERNEL);
  kvec segs[3] = {{page_address(a), PAGE_SIZE}, {page_address(b), 100}, {page_address(a), PAGE_SIZE}};
  page* got[3] = {};
  EXPECT_EQ(get_kernel_pages(segs, 3, 0, got), 1);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(page_count(a), 2);
  put_page(a);
  put_page(a);
  put_page(b);
}

}  // namespace

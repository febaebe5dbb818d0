// The page cache core: insertion and lookup, shadow entries, the gang and tagged lookups,
// hole searches, deletion, racing creators and lookups racing deletion on both
// processors, and the page wait table.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "pagecache_support.h"
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/pagemap.h>
#include <krevo/pagevec.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>

using namespace krevo;
using pagecache_test::Mapping;
using pagecache_test::shadow;

namespace {

long file_pages() { return static_cast<long>(node_page_state_snapshot(&contig_page_data, NR_FILE_PAGES)); }

KERNEL_TEST_ON(pagecache_test::Board, PageCache, InsertLookupAndDelete) {
  Mapping m;
  long files = file_pages();
  page* pg = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(pg, m.get(), 7, GFP_KERNEL), 0);
  EXPECT_TRUE(PageLocked(pg));
  EXPECT_EQ(pg->mapping, m.get());
  EXPECT_EQ(pg->index, 7u);
  EXPECT_EQ(m->nrpages, 1u);
  // The caller's, the cache's and the add vector's references.
  EXPECT_EQ(page_count(pg), 3);
  lru_add_drain();
  EXPECT_TRUE(PageLRU(pg));
  EXPECT_EQ(page_count(pg), 2);
  unlock_page(pg);
  put_page(pg);

  EXPECT_EQ(find_get_page(m.get(), 6), nullptr);
  page* found = find_get_page(m.get(), 7);
  ASSERT_EQ(found, pg);
  EXPECT_EQ(page_count(pg), 2);
  put_page(found);

  // A second page at the same index is refused and keeps no reference of the cache.
  page* other = alloc_page(GFP_KERNEL);
  EXPECT_EQ(add_to_page_cache_lru(other, m.get(), 7, GFP_KERNEL), -EEXIST);
  EXPECT_EQ(page_count(other), 1);
  EXPECT_EQ(other->mapping, nullptr);
  EXPECT_FALSE(PageLocked(other));
  put_page(other);

  page* locked = find_lock_page(m.get(), 7);
  ASSERT_EQ(locked, pg);
  EXPECT_TRUE(PageLocked(pg));
  EXPECT_EQ(pagecache_get_page(m.get(), 7, FIND_LOCK | FIND_NOWAIT, 0), nullptr);  // held
  EXPECT_EQ(file_pages(), files + 1);
  delete_from_page_cache(pg);
  EXPECT_EQ(pg->mapping, nullptr);
  EXPECT_EQ(pg->index, 7u);  // kept for truncation
  EXPECT_EQ(m->nrpages, 0u);
  EXPECT_EQ(file_pages(), files);
  EXPECT_EQ(find_get_page(m.get(), 7), nullptr);
  unlock_page(pg);
  // The lookup's reference is the last: the page leaves its LRU list as it is freed.
  EXPECT_EQ(page_count(pg), 1);
  put_page(pg);
}

KERNEL_TEST_ON(pagecache_test::Board, PageCache, FindOrCreate) {
  Mapping m;
  page* pg = find_or_create_page(m.get(), 3, GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  EXPECT_TRUE(PageLocked(pg));
  EXPECT_TRUE(PageReferenced(pg));  // a new page is marked accessed directly
  unlock_page(pg);
  EXPECT_EQ(find_or_create_page(m.get(), 3, GFP_KERNEL), pg);  // found, not made again
  unlock_page(pg);
  put_page(pg);
  put_page(pg);
  m.truncate_all();
}

KERNEL_TEST_ON(pagecache_test::Board, PageCache, ShadowEntries) {
  Mapping m;
  m.put_shadow(5, 0x1230);
  // Page lookups see nothing; entry lookups see the value unchanged.
  EXPECT_EQ(find_get_page(m.get(), 5), nullptr);
  EXPECT_EQ(find_get_entry(m.get(), 5), shadow(0x1230));
  EXPECT_EQ(find_lock_entry(m.get(), 5), shadow(0x1230));
  // Creating a page there replaces the shadow.
  page* pg = pagecache_get_page(m.get(), 5, FIND_LOCK | FIND_CREATE, GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(m->nrexceptional, 0u);
  EXPECT_EQ(m->nrpages, 1u);
  EXPECT_FALSE(PageActive(pg));
  unlock_page(pg);
  put_page(pg);
  m.truncate_all();
}

KERNEL_TEST_ON(pagecache_test::Board, PageCache, GangLookups) {
  Mapping m;
  // Pages at 0, 1, 2, 4 and 70, a shadow entry at 3.
  for (unsigned long i : {0ul, 1ul, 2ul, 4ul, 70ul}) m.add(i);
  m.put_shadow(3, 0x40);
  page* pages[8];
  unsigned long idx[8];

  unsigned n = find_get_entries(m.get(), 0, 8, pages, idx);
  ASSERT_EQ(n, 6u);
  std::vector<unsigned long> seen(idx, idx + n);
  EXPECT_EQ(seen, (std::vector<unsigned long>{0, 1, 2, 3, 4, 70}));
  EXPECT_EQ(static_cast<void*>(pages[3]), shadow(0x40));
  for (unsigned i = 0; i < n; i++)
    if (i != 3) put_page(pages[i]);

  n = find_get_pages(m.get(), 1, 8, pages);
  ASSERT_EQ(n, 4u);  // the shadow entry is skipped
  EXPECT_EQ(pages[2]->index, 4u);
  EXPECT_EQ(pages[3]->index, 70u);
  for (unsigned i = 0; i < n; i++) put_page(pages[i]);
  EXPECT_EQ(find_get_pages(m.get(), 0, 2, pages), 2u);  // the count stops it
  put_page(pages[0]);
  put_page(pages[1]);
  EXPECT_EQ(find_get_pages(m.get(), 0, 0, pages), 0u);

  // A contiguous run stops before the shadow entry.
  n = find_get_pages_contig(m.get(), 1, 8, pages);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pages[1]->index, 2u);
  put_page(pages[0]);
  put_page(pages[1]);

  // Tags: none set leaves the index where it was.
  unsigned long index = 0;
  EXPECT_EQ(find_get_pages_tag(m.get(), &index, PAGECACHE_TAG_DIRTY, 8, pages), 0u);
  EXPECT_EQ(index, 0u);
  m.tag(2, PAGECACHE_TAG_DIRTY);
  m.tag(70, PAGECACHE_TAG_DIRTY);
  n = find_get_pages_tag(m.get(), &index, PAGECACHE_TAG_DIRTY, 8, pages);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pages[0]->index, 2u);
  EXPECT_EQ(index, 71u);
  put_page(pages[0]);
  put_page(pages[1]);
  n = find_get_entries_tag(m.get(), 0, PAGECACHE_TAG_DIRTY, 8, pages, idx);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(idx[1], 70u);
  put_page(pages[0]);
  put_page(pages[1]);

  // Holes: a shadow entry counts as one.
  EXPECT_EQ(page_cache_next_hole(m.get(), 0, 100), 3u);
  EXPECT_EQ(page_cache_next_hole(m.get(), 0, 2), 2u);  // none within the scan: index + max
  EXPECT_EQ(page_cache_prev_hole(m.get(), 2, 100), ~0ul);  // below 0
  EXPECT_EQ(page_cache_prev_hole(m.get(), 4, 100), 3u);
  m.truncate_all();
}

KERNEL_TEST_ON(pagecache_test::Board, PageCache, NextHoleWrapsAtTheLastIndex) {
  Mapping m;
  m.add(~0ul);
  EXPECT_EQ(page_cache_next_hole(m.get(), ~0ul, 4), 0u);
  m.truncate_all();
}

// Deleting a page that is still mapped: the alert, the bad-page taint, and the page goes
// all the same.
KERNEL_TEST_ON(pagecache_test::Board, PageCache, DeletingAMappedPageIsReported) {
  Mapping m;
  page* pg = m.add(9);
  atomic_set(&pg->_mapcount, 0);  // mapped once
  lock_page(pg);
  delete_from_page_cache(pg);
  EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  EXPECT_EQ(m->nrpages, 0u);
  page_mapcount_reset(pg);
  unlock_page(pg);
  put_page(pg);
}

// Two processors create the same index at once, many times: each time exactly one
// insertion wins, and the loser's page keeps only its owner's reference.
TEST(PageCacheRace, CreatorsOfOneIndex) {
  pagecache_test::Board board;
  krevo_test::KernelEnv& env = board.env();
  Mapping* m = nullptr;
  env.run([&] { m = new (kzalloc(sizeof(Mapping), GFP_KERNEL)) Mapping; });
  constexpr int kRounds = 300;
  std::atomic<int> go[kRounds] = {};
  int result[2][kRounds];
  page* pages[2][kRounds];
  auto creator = [&](int cpu) {
    for (int r = 0; r < kRounds; r++) {
      page* pg = alloc_page(GFP_KERNEL);
      pages[cpu][r] = pg;
      go[r].fetch_add(1);
      while (go[r].load() < 2) {
      }
      result[cpu][r] = add_to_page_cache_lru(pg, m->get(), static_cast<unsigned long>(r), GFP_KERNEL);
      if (result[cpu][r] == 0) unlock_page(pg);
    }
    lru_add_drain();
  };
  env.run_both([&] { creator(0); }, [&] { creator(1); });
  env.run([&] {
    for (int r = 0; r < kRounds; r++) {
      ASSERT_EQ((result[0][r] == 0) + (result[1][r] == 0), 1) << r;
      int loser = result[0][r] == 0 ? 1 : 0;
      EXPECT_EQ(result[loser][r], -EEXIST);
      EXPECT_EQ(page_count(pages[loser][r]), 1);
      EXPECT_EQ(pages[loser][r]->mapping, nullptr);
      EXPECT_EQ(find_get_page(m->get(), static_cast<unsigned long>(r)), pages[1 - loser][r]);
      put_page(pages[1 - loser][r]);  // the lookup's
      put_page(pages[1 - loser][r]);  // the creator's
      put_page(pages[loser][r]);
    }
    EXPECT_EQ(m->get()->nrpages, static_cast<unsigned long>(kRounds));
    m->truncate_all();
    EXPECT_EQ(m->get()->nrpages, 0u);
    kfree(m);
  });
}

// One processor looks a page up while the other deletes it and frees it: a lookup gets
// either the page with a reference while it was cached, or nothing, never a freed page.
TEST(PageCacheRace, LookupsRacingDeletion) {
  pagecache_test::Board board;
  krevo_test::KernelEnv& env = board.env();
  Mapping* m = nullptr;
  env.run([&] { m = new (kzalloc(sizeof(Mapping), GFP_KERNEL)) Mapping; });
  constexpr int kRounds = 300;
  std::atomic<int> round{-1};
  std::atomic<bool> done{false};
  int stale = 0, hits = 0;
  auto deleter = [&] {
    for (int r = 0; r < kRounds; r++) {
      page* pg = m->add(1);
      get_page(pg);  // the deleter's own reference, as truncation holds one from its lookup
      round.store(r);
      lock_page(pg);
      delete_from_page_cache(pg);
      unlock_page(pg);
      put_page(pg);  // the last reference unless a lookup holds one
    }
    done.store(true);
  };
  auto looker = [&] {
    while (!done.load()) {
      page* pg = find_get_page(m->get(), 1);
      if (!pg) continue;
      hits++;
      // Referenced: it cannot have been freed, whatever happened to it since.
      if (page_count(pg) < 1 || (pg->mapping != m->get() && pg->mapping != nullptr)) stale++;
      put_page(pg);
    }
  };
  env.run_both(deleter, looker);
  env.run([&] {
    lru_add_drain();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(m->get()->nrpages, 0u);
    kfree(m);
  });
  (void)hits;
}

// The wait table: 256 queues by the multiplicative hash of the page record's address.
KERNEL_TEST_ON(pagecache_test::Board, PageCache, WaitQueueIndex) {
  page* pg = alloc_page(GFP_KERNEL);
  std::uint32_t a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pg));
  wait_queue_head* q0 = page_waitqueue(pg);
  wait_queue_head* q1 = page_waitqueue(pg + 1);
  EXPECT_EQ(q1 - q0, static_cast<long>(((a + sizeof(page)) * 0x61C88647u >> 24)) -
                         static_cast<long>((a * 0x61C88647u) >> 24));
  // Unlocking a page nobody waits for leaves the flag clear.
  lock_page(pg);
  unlock_page(pg);
  EXPECT_FALSE(PageWaiters(pg));
  __free_page(pg);
}

}  // namespace

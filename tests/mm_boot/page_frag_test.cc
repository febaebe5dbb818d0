// Page fragments, exact allocations, reserved-range release and the free-block queries
// on the running buddy allocator.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/gfp.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mmzone.h>
#include <krevo/page_frag.h>
#include <krevo/spinlock.h>
#include <krevo/vmstat.h>

namespace {

using namespace krevo;

KERNEL_TEST(PageFrag, FragmentsAreCarvedDownFromTheEndOfTheBlock) {
  page_frag_cache nc{};
  char* a = static_cast<char*>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
  char* b = static_cast<char*>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
  char* c = static_cast<char*>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
  ASSERT_NE(a, nullptr);
  char* base = static_cast<char*>(nc.va);
  EXPECT_EQ(nc.size, 32768u);
  EXPECT_EQ(a - base, 31768);
  EXPECT_EQ(b - base, 30768);
  EXPECT_EQ(c - base, 29768);
  page* head = virt_to_page(base);
  EXPECT_TRUE(PageHead(head));
  EXPECT_EQ(page_ref_count(head), 32768);
  EXPECT_EQ(nc.pagecnt_bias, 32765u);
  EXPECT_FALSE(nc.pfmemalloc);
  // A fragment in a tail page drops the head's reference.
  page_frag_free(c);
  EXPECT_EQ(page_ref_count(head), 32767);
  page_frag_free(a);
  page_frag_free(b);
  __page_frag_cache_drain(head, nc.pagecnt_bias);
  EXPECT_TRUE(is_free_buddy_page(head));
}

KERNEL_TEST(PageFrag, UsedUpBlockIsReusedOrHandedToItsFragments) {
  page_frag_cache nc{};
  void* first = page_frag_alloc(&nc, 20000, GFP_KERNEL);
  ASSERT_NE(first, nullptr);
  void* va = nc.va;
  page_frag_free(first);
  // Everything handed out is back: the same block again, from its end.
  void* again = page_frag_alloc(&nc, 20000, GFP_KERNEL);
  EXPECT_EQ(nc.va, va);
  EXPECT_EQ(static_cast<char*>(again), static_cast<char*>(va) + 32768 - 20000);
  // Still in use: a new block, and the old one goes when its fragment is freed.
  void* other = page_frag_alloc(&nc, 20000, GFP_KERNEL);
  EXPECT_NE(nc.va, va);
  page* old = virt_to_page(va);
  EXPECT_EQ(page_ref_count(old), 1);
  page_frag_free(again);
  EXPECT_TRUE(is_free_buddy_page(old));
  // Larger than a block: refused, the cache keeps its block.
  void* kept_block = nc.va;
  EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
  EXPECT_EQ(nc.va, kept_block);
  page_frag_free(other);
  __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
}

KERNEL_TEST(PageFrag, ExactAllocationsKeepOnlyThePagesAsked) {
  struct Case {
    size_t size;
    unsigned order, kept;
  };
  for (Case c : {Case{4096, 0, 1}, Case{4097, 1, 2}, Case{20480, 3, 5}, Case{1, 0, 1}}) {
    void* p = alloc_pages_exact(c.size, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    page* first = virt_to_page(p);
    for (unsigned i = 0; i < (1u << c.order); i++)
      EXPECT_EQ(page_ref_count(first + i), i < c.kept ? 1 : 0) << c.size << " page " << i;
    free_pages_exact(p, c.size);
    for (unsigned i = 0; i < c.kept; i++) EXPECT_EQ(page_ref_count(first + i), 0) << c.size;
  }
  void* n = alloc_pages_exact_nid(NUMA_NO_NODE, 8192, GFP_KERNEL);
  ASSERT_NE(n, nullptr);
  free_pages_exact(n, 8192);
  EXPECT_EQ(make_alloc_exact(0, 3, 100), nullptr);
}

KERNEL_TEST(PageFrag, SplitPageGivesEveryPageItsReference) {
  page* p = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(p, nullptr);
  split_page(p, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(page_ref_count(p + i), 1);
  for (int i = 3; i >= 0; i--) __free_page(p + i);
}

KERNEL_TEST(PageFrag, FreeReservedArea) {
  zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
  page* p = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(p, nullptr);
  split_page(p, 1);
  char* mem = static_cast<char*>(page_address(p));
  mem[0] = 'x';
  mem[4096] = 'y';
  // The pages stand for start-up memory: reserved and not managed.
  for (int i = 0; i < 2; i++) SetPageReserved(p + i);
  adjust_managed_page_count(p, -2);
  unsigned long managed = z->managed_pages, total = totalram_pages;
  LogCapture log;
  // Start and end inside one page: nothing.
  EXPECT_EQ(free_reserved_area(mem + 10, mem + 4000, 0, "test"), 0u);
  EXPECT_EQ(log.text(), "");
  // Both pages, without filling.
  EXPECT_EQ(free_reserved_area(mem, mem + 8192, -1, "test"), 2u);
  EXPECT_NE(log.text().find("Freeing test memory: 8K\n"), std::string::npos) << log.text();
  EXPECT_EQ(mem[0], 'x');
  EXPECT_EQ(z->managed_pages, managed + 2);
  EXPECT_EQ(totalram_pages, total + 2);
  EXPECT_FALSE(PageReserved(p));
  EXPECT_EQ(page_ref_count(p), 0);
}

KERNEL_TEST(PageFrag, FreeBlockQueriesAndIsolation) {
  zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
  page* p = alloc_pages(GFP_KERNEL, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(is_free_buddy_page(p + 5));
  __free_pages(p, 3);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(is_free_buddy_page(p + i)) << i;

  // Take the head of a free block of order 4 off its list, then give it back.
  page* block = nullptr;
  unsigned order = 4;
  unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);
  {
    SpinLockIrqSave g(z->lock);
    for (int t = 0; t < MIGRATE_TYPES && !block; t++)
      if (!list_empty(&z->free_area[order].free_list[t]))
        block = list_first_entry(&z->free_area[order].free_list[t], page, lru);
    ASSERT_NE(block, nullptr);
    unsigned long nr_free = z->free_area[order].nr_free;
    EXPECT_EQ(__isolate_free_page(block, order), 16);
    EXPECT_EQ(z->free_area[order].nr_free, nr_free - 1);
    EXPECT_FALSE(PageBuddy(block));
  }
  EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free_before - 16);
  EXPECT_FALSE(has_unmovable_pages(z, block, 0));  // in a movable block
  set_page_count(block, 1);
  __free_pages(block, order);
  EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free_before);

  // An unmovable block with one page in use outside the LRU lists.
  page* kernel_page = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(kernel_page, nullptr);
  page* block_start = pfn_to_page(page_to_pfn(kernel_page) & ~(pageblock_nr_pages - 1));
  const bool movable = get_pageblock_migratetype(block_start) == MIGRATE_MOVABLE;
  EXPECT_EQ(has_unmovable_pages(z, block_start, 0), !movable);
  EXPECT_EQ(is_pageblock_removable_nolock(block_start), movable);
  __free_page(kernel_page);
}

}  // namespace

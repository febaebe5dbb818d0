// The page allocator: sections and records, page-block bits, zone choice, the buddy and
// per-CPU lists, the watermark and list-size figures, the slow path against the scripted
// reclaim and out-of-memory stand-ins, bad pages, and the start-up log.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/host_errno_off.h"
#include <krevo/cpumask.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/oom.h>
#include <krevo/printk.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include "../support/krevo_test.h"
#include "../support/smp_board.h"
#include "../support/log_capture.h"
#include "../../mm/page_alloc_internal.h"

using namespace krevo;

namespace {

sim::Settings board_of(int mb) {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.env["DRAM0_SIZE"] = std::to_string(mb);
  return s;
}

zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

struct FreeState {
  unsigned long nr_free[MAX_ORDER];
  unsigned long free_pages;
  bool operator==(const FreeState&) const = default;
};

// Folds both CPUs' counters and reads the zone's free blocks per order and free pages.
FreeState free_state() {
  cpu_vm_stats_fold(0);
  cpu_vm_stats_fold(1);
  FreeState s{};
  for (unsigned o = 0; o < MAX_ORDER; o++) s.nr_free[o] = normal()->free_area[o].nr_free;
  s.free_pages = zone_page_state(normal(), NR_FREE_PAGES);
  return s;
}

// Pages kept by a test, chained through their list links.
struct Held {
  list_head list;
  unsigned long count = 0;
  Held() { INIT_LIST_HEAD(&list); }
  void add(page* p, unsigned order) {
    p->private_ = order;  // the holder's own use of the field
    list_add(&p->lru, &list);
    count += 1ul << order;
  }
  void release() {
    while (!list_empty(&list)) {
      page* p = list_first_entry(&list, page, lru);
      list_del(&p->lru);
      unsigned order = static_cast<unsigned>(p->private_);
      p->private_ = 0;
      __free_pages(p, order);
    }
    count = 0;
  }
};

// Takes every page the flags can reach at the order.
void take_all(Held& h, gfp_t gfp, unsigned order) {
  while (page* p = alloc_pages(gfp | __GFP_NOWARN, order)) h.add(p, order);
}

}  // namespace

// ---- Sections and records ----

TEST(Sections, BanksAtZeroAndHalfAGigabyteGiveSectionsWithRecords) {
  krevo_test::KernelEnv env(board_of(1024));
  env.run([] {
    // 256 MB at physical 0, 768 MB from 0x20000000: sections 0, 2, 3, 4.
    for (unsigned long s = 0; s < NR_MEM_SECTIONS; s++) {
      bool want = s == 0 || (s >= 2 && s <= 4);
      EXPECT_EQ(valid_section_nr(s), want) << s;
      EXPECT_EQ(present_section_nr(s), want) << s;
    }
    EXPECT_EQ(pfn_to_page(0x10000), nullptr);
    EXPECT_FALSE(pfn_valid(0x10000));
    EXPECT_EQ(pfn_to_page(MAX_PHYSMEM_PFN), nullptr);
    for (unsigned long pfn : {0x0ul, 0x1234ul, 0xfffful, 0x20000ul, 0x3abcdul, 0x4fffful}) {
      page* p = pfn_to_page(pfn);
      ASSERT_NE(p, nullptr) << pfn;
      unsigned long sec = pfn >> 16;
      EXPECT_EQ(page_to_section(p), sec);
      EXPECT_EQ(page_to_pfn(p), pfn);
      // The encoded map plus the frame number is the record; decoding gives the first.
      unsigned long coded = mem_section_[sec].section_mem_map;
      EXPECT_EQ(reinterpret_cast<page*>(coded & SECTION_MAP_MASK) + pfn, p);
      EXPECT_EQ(sparse_decode_mem_map(coded, sec), pfn_to_page(sec << 16));
      EXPECT_EQ(page_address(p), reinterpret_cast<void*>(0x80000000ul + pfn * 4096));
      EXPECT_EQ(virt_to_page(page_address(p)), p);
      EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
    }
    EXPECT_EQ(normal()->start_pfn, 0u);
    EXPECT_EQ(normal()->spanned_pages, 0x50000u);
    EXPECT_EQ(normal()->present_pages, 0x40000u);
  });
}

KERNEL_TEST(Sections, MemoryPresentCutsRangesPastTheLastSection) {
  mem_section saved[NR_MEM_SECTIONS];
  std::memcpy(saved, mem_section_, sizeof(saved));
  std::memset(mem_section_, 0, sizeof(mem_section_));
  LogCapture cap;
  memory_present(0, 0x7f0000, 0x900000);
  EXPECT_TRUE(present_section_nr(127));
  EXPECT_TRUE(present_section_nr(0x7f));
  EXPECT_FALSE(present_section_nr(126));
  EXPECT_NE(cap.text().find("exceeds SPARSEMEM max"), std::string::npos) << cap.text();
  cap.clear();
  memory_present(0, 0x7f0000, 0x900000);  // warned once
  EXPECT_EQ(cap.text().find("exceeds SPARSEMEM max"), std::string::npos);
  EXPECT_EQ(mem_section_[127].section_mem_map, SECTION_MARKED_PRESENT);
  std::memcpy(mem_section_, saved, sizeof(saved));
}

// ---- Page blocks, zone and migrate-type choice ----

KERNEL_TEST(PageBlocks, BitsFromTheMostSignificantEndOfEachWord) {
  // Every block starts "Movable".
  page* base = pfn_to_page(0x2000);  // block 8 of section 0: word 1, bits 31-28
  unsigned long* bitmap = mem_section_[0].pageblock_flags;
  EXPECT_EQ(get_pageblock_migratetype(base), MIGRATE_MOVABLE);
  unsigned long before0 = bitmap[0];
  for (int mt : {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE, MIGRATE_HIGHATOMIC, MIGRATE_MOVABLE}) {
    set_pageblock_migratetype(base, mt);
    EXPECT_EQ(get_pageblock_migratetype(base), mt);
    EXPECT_EQ((bitmap[1] >> 29) & 7, static_cast<unsigned long>(mt));
    // The block after it keeps its type.
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0x2400)), MIGRATE_MOVABLE);
  }
  EXPECT_EQ(bitmap[0], before0);
  set_pageblock_migratetype(pfn_to_page(0x2400), MIGRATE_RECLAIMABLE);  // block 9: bits 27-24
  EXPECT_EQ((bitmap[1] >> 25) & 7, static_cast<unsigned long>(MIGRATE_RECLAIMABLE));
  set_pageblock_migratetype(pfn_to_page(0x2400), MIGRATE_MOVABLE);
  // With mobility grouping off the per-CPU types store "Unmovable"; "HighAtomic" stays.
  page_group_by_mobility_disabled = 1;
  set_pageblock_migratetype(base, MIGRATE_RECLAIMABLE);
  EXPECT_EQ(get_pageblock_migratetype(base), MIGRATE_UNMOVABLE);
  set_pageblock_migratetype(base, MIGRATE_HIGHATOMIC);
  EXPECT_EQ(get_pageblock_migratetype(base), MIGRATE_HIGHATOMIC);
  EXPECT_EQ(gfpflags_to_migratetype(__GFP_MOVABLE), MIGRATE_UNMOVABLE);
  page_group_by_mobility_disabled = 0;
  set_pageblock_migratetype(base, MIGRATE_MOVABLE);
}

TEST(GfpFlags, ZoneAndMigrateTypeChoice) {
  for (gfp_t bits = 0; bits < 16; bits++) EXPECT_EQ(gfp_zone(bits), bits == 10 ? ZONE_MOVABLE : ZONE_NORMAL) << bits;
  EXPECT_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), ZONE_MOVABLE);
  EXPECT_EQ(gfp_zone(GFP_DMA), ZONE_NORMAL);
  EXPECT_EQ(gfp_zone(GFP_DMA32), ZONE_NORMAL);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_KERNEL), MIGRATE_UNMOVABLE);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_MOVABLE);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_TEMPORARY), MIGRATE_RECLAIMABLE);
  EXPECT_EQ(gfp_allowed_mask, 0xbfff3fu);
}

KERNEL_TEST(GfpFlags, PrintedNamesInTableOrder) {
  char buf[160];
  gfp_t g = GFP_KERNEL | __GFP_COLD;
  krevo::snprintf(buf, sizeof(buf), "%pGg", &g);
  EXPECT_STREQ(buf, "GFP_KERNEL|__GFP_COLD");
  g = GFP_HIGHUSER_MOVABLE | __GFP_ZERO | 0x2000000;
  krevo::snprintf(buf, sizeof(buf), "%pGg", &g);
  EXPECT_STREQ(buf, "GFP_HIGHUSER_MOVABLE|__GFP_ZERO|0x2000000");
  unsigned long f = 1ul << PG_locked | 1ul << PG_waiters | 1ul << PG_slab | 1ul << PG_mlocked;
  krevo::snprintf(buf, sizeof(buf), "%pGp", &f);
  EXPECT_STREQ(buf, "locked|waiters|slab|mlocked");
}

KERNEL_TEST(Zonelist, OnlyNormalWhenMovableIsEmpty) {
  zonelist* zl = node_zonelist(0, GFP_KERNEL);
  EXPECT_EQ(zl->_zonerefs[0].zone, normal());
  EXPECT_EQ(zl->_zonerefs[0].zone_idx, ZONE_NORMAL);
  EXPECT_EQ(zl->_zonerefs[1].zone, nullptr);
  EXPECT_EQ(contig_page_data.node_zones[ZONE_MOVABLE].present_pages, 0u);
  // A movable request starts at "Normal" too.
  page* p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page_zone(p), normal());
  __free_pages(p, 0);
}

// ---- Handing out and taking back ----

KERNEL_TEST(Buddy, BlocksAreAlignedZeroedAndCompound) {
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    page* p = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_COMP, order);
    ASSERT_NE(p, nullptr) << order;
    unsigned long pfn = page_to_pfn(p);
    EXPECT_EQ(pfn & ((1ul << order) - 1), 0u) << order;
    EXPECT_EQ(page_count(p), 1);
    EXPECT_EQ(p->index, 0u);
    const char* mem = static_cast<const char*>(page_address(p));
    unsigned long n = PAGE_SIZE << order;
    EXPECT_TRUE(mem[0] == 0 && mem[n / 2] == 0 && mem[n - 1] == 0);
    if (order) {
      EXPECT_TRUE(PageHead(p));
      EXPECT_EQ(compound_order(p), order);
      EXPECT_EQ(atomic_read(compound_mapcount_ptr(p)), -1);
      page* last = p + (1ul << order) - 1;
      if (order >= 2) EXPECT_EQ(reinterpret_cast<uintptr_t>(last->mapping), TAIL_MAPPING);
      EXPECT_EQ(compound_head(last), p);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(last->lru.next), reinterpret_cast<uintptr_t>(p) + 1);
      // The last reference through a tail page frees the whole block.
      get_page(last);
      EXPECT_EQ(page_count(p), 2);
      put_page(p);
      put_page(last);
    } else {
      put_page(p);
    }
  }
}

KERNEL_TEST(Buddy, OrderElevenAndMoreGiveNothingAtOnce) {
  LogCapture cap;
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
  EXPECT_EQ(interim_reclaim.direct_calls, 0u);
  EXPECT_EQ(cap.text().find("page allocation failure"), std::string::npos);
}

KERNEL_TEST(Buddy, HalvesMergeAndTheFreeStateComesBack) {
  drain_all_pages(nullptr);
  FreeState start = free_state();
  // An order-1 block split into its halves, freed in either order, merges again.
  for (bool upper_first : {false, true}) {
    page* p = alloc_pages(GFP_KERNEL, 1);
    ASSERT_NE(p, nullptr);
    set_page_count(p + 1, 1);
    __free_pages(upper_first ? p + 1 : p, 0);
    __free_pages(upper_first ? p : p + 1, 0);
    drain_all_pages(nullptr);
    EXPECT_EQ(free_state(), start) << upper_first;
  }
  // Every page of a page block, freed one at a time, comes back as one order-10 block.
  page* block = alloc_pages(GFP_KERNEL, 10);
  ASSERT_NE(block, nullptr);
  for (unsigned long i = 1; i < 1024; i++) set_page_count(block + i, 1);
  for (unsigned long i = 0; i < 1024; i++) __free_pages(block + (i * 389) % 1024, 0);
  drain_all_pages(nullptr);
  EXPECT_TRUE(PageBuddy(block) && page_private(block) == 10);
  EXPECT_EQ(free_state(), start);
}

KERNEL_TEST(PerCpuLists, BootSetsFreeStraightToTheBuddyLists) {
  // With the boot sets (high 0, batch 1) no page stays on a per-CPU list.
  zone* z = normal();
  per_cpu_pageset* real = z->pageset;
  drain_all_pages(nullptr);
  z->pageset = &boot_pageset.on(0);
  EXPECT_EQ(this_zone_pageset(z)->pcp.high, 0);
  EXPECT_EQ(this_zone_pageset(z)->pcp.batch, 1);
  page* p = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(p, nullptr);
  __free_pages(p, 0);
  EXPECT_EQ(this_zone_pageset(z)->pcp.count, 0);
  EXPECT_TRUE(PageBuddy(p) || PageBuddy(compound_head(p)) || page_ref_count(p) == 0);
  z->pageset = real;
}

TEST(PerCpuLists, HotAtTheHeadColdAtTheTail) {
  krevo_test::KernelEnv env(board_of(256));
  env.run([] {
    per_cpu_pages* pcp = &this_zone_pageset(normal())->pcp;
    EXPECT_EQ(pcp->batch, zone_batchsize(normal()->managed_pages) ? zone_batchsize(normal()->managed_pages) : 1);
    EXPECT_EQ(pcp->high, 6 * zone_batchsize(normal()->managed_pages));
    page* a = alloc_pages(GFP_KERNEL, 0);
    page* b = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(a && b);
    __free_pages(a, 0);  // hot: the next allocation gets it back
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), a);
    ASSERT_TRUE(put_page_testzero(b));
    free_hot_cold_page(b, true);  // cold: only a cold request takes it
    EXPECT_NE(alloc_pages(GFP_KERNEL, 0), b);
    page* c = alloc_pages(GFP_KERNEL | __GFP_COLD, 0);
    EXPECT_EQ(c, b);
  });
}

// ---- Watermarks and list sizes ----

namespace {

// Sizes the "Normal" zone directly and recomputes its watermarks from scratch.
void size_zone(unsigned long managed) {
  zone* z = normal();
  z->managed_pages = managed;
  contig_page_data.node_zones[ZONE_MOVABLE].managed_pages = 0;
  z->watermark[WMARK_MIN] = z->watermark[WMARK_LOW] = z->watermark[WMARK_HIGH] = 0;
  min_free_kbytes = 1024;
  user_min_free_kbytes = -1;
  init_per_zone_wmark_min();
}

}  // namespace

KERNEL_TEST(Watermarks, WorkedFigures) {
  struct {
    unsigned long managed;
    int min_free_kbytes;
    unsigned long min, low, high;
  } cases[] = {
      {262144, 4096, 1024, 1286, 1548},  // 1 GB
      {16384, 1024, 256, 320, 384},      // 64 MB
      {1000, 252, 63, 78, 93},           // gap max(15, 1)
      {100, 128, 32, 40, 48},            // clamped at 128 kB
  };
  for (const auto& c : cases) {
    size_zone(c.managed);
    EXPECT_EQ(min_free_kbytes, c.min_free_kbytes) << c.managed;
    EXPECT_EQ(normal()->watermark[WMARK_MIN], c.min) << c.managed;
    EXPECT_EQ(normal()->watermark[WMARK_LOW], c.low) << c.managed;
    EXPECT_EQ(normal()->watermark[WMARK_HIGH], c.high) << c.managed;
    EXPECT_EQ(totalreserve_pages, c.high) << c.managed;
  }
  // An administrator's larger value is kept, with the warning.
  LogCapture cap;
  min_free_kbytes = user_min_free_kbytes = 100000;
  init_per_zone_wmark_min();
  EXPECT_EQ(min_free_kbytes, 100000);
  EXPECT_NE(cap.text().find("min_free_kbytes is not updated to 57 because user defined value 100000 is preferred"),
            std::string::npos)
      << cap.text();
}

KERNEL_TEST(Watermarks, LowmemReserveOfNormalAgainstMovable) {
  zone* mov = &contig_page_data.node_zones[ZONE_MOVABLE];
  mov->managed_pages = 6400;
  sysctl_lowmem_reserve_ratio[0] = 32;
  setup_per_zone_lowmem_reserve();
  EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], 200);
  EXPECT_EQ(normal()->lowmem_reserve[ZONE_NORMAL], 0);
  EXPECT_EQ(mov->lowmem_reserve[ZONE_MOVABLE], 0);
  sysctl_lowmem_reserve_ratio[0] = 0;  // stored as 1: all of "Movable"
  setup_per_zone_lowmem_reserve();
  EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 1);
  EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], 6400);
  mov->managed_pages = 0;
  sysctl_lowmem_reserve_ratio[0] = 32;
  setup_per_zone_lowmem_reserve();
}

TEST(PerCpuLists, BatchSizes) {
  struct {
    unsigned long managed;
    int batch;
  } cases[] = {{1000, 0}, {16384, 3}, {32768, 7}, {65536, 15}, {131072, 31}, {262144, 31}, {2000000, 31}};
  for (const auto& c : cases) EXPECT_EQ(zone_batchsize(c.managed), c.batch) << c.managed;
}

KERNEL_TEST(PerCpuLists, ZoneOfAThousandPagesAndTheFraction) {
  zone* z = normal();
  unsigned long saved = z->managed_pages;
  per_cpu_pageset p{};
  z->managed_pages = 1000;
  pageset_set_high_and_batch(z, &p);
  EXPECT_EQ(p.pcp.high, 0);
  EXPECT_EQ(p.pcp.batch, 1);
  percpu_pagelist_fraction = 8;
  z->managed_pages = 262144;
  pageset_set_high_and_batch(z, &p);
  EXPECT_EQ(p.pcp.high, 32768);
  EXPECT_EQ(p.pcp.batch, 96);
  z->managed_pages = 800;
  pageset_set_high_and_batch(z, &p);
  EXPECT_EQ(p.pcp.high, 100);
  EXPECT_EQ(p.pcp.batch, 25);
  percpu_pagelist_fraction = 0;
  z->managed_pages = saved;
}

// ---- Fallback and the high-atomic reserve ----

KERNEL_TEST(Fallback, ReclaimableRequestStealsAMovableBlock) {
  // Free blocks start "Movable": a reclaimable order-4 request steals the largest, whose
  // page block takes the reclaimable type; its other halves go to the reclaimable lists.
  // (The unmovable type has a block already: the slab caches start-up made.)
  drain_all_pages(nullptr);
  constexpr gfp_t GFP = GFP_KERNEL | __GFP_RECLAIMABLE;
  page* p = alloc_pages(GFP, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_RECLAIMABLE);
  for (unsigned o = 4; o < 10; o++) EXPECT_EQ(normal()->free_area[o].free_list[MIGRATE_RECLAIMABLE].next != &normal()->free_area[o].free_list[MIGRATE_RECLAIMABLE], true) << o;
  page* q = alloc_pages(GFP, 4);  // from the reclaimable lists now: the buddy of p
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(page_to_pfn(q), page_to_pfn(p) ^ 16);
  __free_pages(q, 4);
  __free_pages(p, 4);
}

KERNEL_TEST(HighAtomic, AtomicOrderTwoReservesItsBlock) {
  // Below the low watermark an atomic order-2 request takes the slow path's harder mode
  // and sets its page block aside.
  Held h;
  take_all(h, GFP_NOWAIT, 0);
  page* p = alloc_pages(GFP_ATOMIC, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_HIGHATOMIC);
  EXPECT_EQ(normal()->reserved_highatomic, 1024u);
  // Other requests do not count the reserve's pages as free.
  EXPECT_FALSE(__zone_watermark_ok(normal(), 0, 0, 0, 0, 1000));
  EXPECT_TRUE(__zone_watermark_ok(normal(), 0, 0, 0, ALLOC_HARDER, 1000));
  __free_pages(p, 2);
  h.release();
}

// ---- The slow path ----

namespace {

struct Scripts {
  Scripts() {
    interim_reclaim = {};
    interim_oom = {};
    gfp_allowed_mask = __GFP_BITS_MASK;
  }
  ~Scripts() {
    interim_reclaim = {};
    interim_oom = {};
  }
};

Held* oom_victims;
bool oom_frees_one(oom_control*) {
  if (!oom_victims || list_empty(&oom_victims->list)) return false;
  page* p = list_first_entry(&oom_victims->list, page, lru);
  list_del(&p->lru);
  unsigned order = static_cast<unsigned>(p->private_);
  p->private_ = 0;
  __free_pages(p, order);
  drain_all_pages(nullptr);
  return true;
}

}  // namespace

KERNEL_TEST(SlowPath, RetryPolicies) {
  Scripts scripts;
  Held h;
  take_all(h, GFP_KERNEL, 0);
  ASSERT_GT(h.count, 1000u);
  LogCapture cap;
  struct {
    gfp_t gfp;
    unsigned order;
    unsigned long direct_calls, oom_calls;
  } cases[] = {
      {GFP_KERNEL | __GFP_NORETRY, 3, 1, 0},  // one reclaim pass, then failure
      {GFP_KERNEL, 4, 1, 0},                  // costly without __GFP_REPEAT
      {GFP_KERNEL | __GFP_REPEAT, 4, 1, 0},   // costly orders never reach the killer
      {GFP_KERNEL, 0, 1, 1},                  // nothing reclaimable: the killer, which fails
      {GFP_NOWAIT, 0, 0, 0},                  // no direct reclaim
  };
  for (const auto& c : cases) {
    interim_reclaim = {};
    interim_oom = {};
    cap.clear();
    EXPECT_EQ(alloc_pages(c.gfp, c.order), nullptr);
    EXPECT_EQ(interim_reclaim.direct_calls, c.direct_calls) << c.gfp << " " << c.order;
    EXPECT_EQ(interim_oom.calls, c.oom_calls) << c.gfp << " " << c.order;
    char want[64];
    std::snprintf(want, sizeof(want), "ktest: page allocation failure: order:%u, mode:%#x(", c.order, c.gfp & gfp_allowed_mask);
    EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
  }
  // With reclaimable pages reported, order 0 retries while they could lift the zone over
  // its min watermark: each pass without progress counts a sixteenth of them less, so the
  // sixteenth pass gives up and asks the killer.
  interim_reclaim = {};
  interim_oom = {};
  interim_reclaim.reclaimable = [](zone*) { return 100000ul; };
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
  EXPECT_EQ(interim_reclaim.direct_calls, 16u);
  EXPECT_EQ(interim_oom.calls, 1u);
  // __GFP_NOWARN keeps the failure quiet.
  cap.clear();
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 0), nullptr);
  EXPECT_EQ(cap.text().find("page allocation failure"), std::string::npos);
  h.release();
}

KERNEL_TEST(SlowPath, NofailLoopsUntilTheKillerFreesAPage) {
  Scripts scripts;
  Held h;
  take_all(h, GFP_KERNEL, 0);
  take_all(h, GFP_ATOMIC, 0);
  oom_victims = &h;
  interim_oom.answer = oom_frees_one;
  page* p = alloc_pages(GFP_KERNEL | __GFP_NOFAIL, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_GE(interim_oom.calls, 1u);
  if (p) __free_pages(p, 0);
  oom_victims = nullptr;
  h.release();
}

KERNEL_TEST(SlowPath, StallReport) {
  Scripts scripts;
  Held h;
  take_all(h, GFP_KERNEL, 0);
  LogCapture cap;
  // Each reclaim pass takes 6 seconds.
  interim_reclaim.reclaimable = [](zone*) { return 100000ul; };
  interim_reclaim.free_pages = [](int, gfp_t) {
    jiffies += 6000;
    return 0ul;
  };
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
  EXPECT_NE(cap.text().find("ktest: page allocation stalls for 12000ms, order:0, mode:0x14000c0(GFP_KERNEL)\n"),
            std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("page allocation stalls for 24000ms, order:0"), std::string::npos);
  EXPECT_EQ(cap.text().find("page allocation stalls for 18000ms"), std::string::npos);
  h.release();
}

// ---- Bad pages ----

KERNEL_TEST(BadPage, ReportedTaintedAndNeverReused) {
  LogCapture cap;
  struct {
    const char* reason;
    void (*spoil)(page*);
  } cases[] = {
      {"nonzero mapcount", [](page* p) { atomic_set(&p->_mapcount, 0); }},
      {"non-NULL mapping", [](page* p) { p->mapping = reinterpret_cast<address_space*>(0x80001000); }},
      {"PAGE_FLAGS_CHECK_AT_FREE flag(s) set", [](page* p) { SetPageLocked(p); }},
      {"page still charged to cgroup", [](page* p) { p->mem_cgroup_ = reinterpret_cast<mem_cgroup*>(0x80002000); }},
  };
  for (const auto& c : cases) {
    cap.clear();
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    unsigned long pfn = page_to_pfn(p);
    c.spoil(p);
    __free_pages(p, 0);
    char head[80];
    std::snprintf(head, sizeof(head), "BUG: Bad page state in process ktest  pfn:%05lx\n", pfn);
    EXPECT_NE(cap.text().find(head), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(std::string("page dumped because: ") + c.reason), std::string::npos) << cap.text();
    EXPECT_FALSE(PageBuddy(p));
    EXPECT_EQ(atomic_read(&p->_mapcount), -1);
    // The page never comes back from the lists.
    Held h;
    take_all(h, GFP_KERNEL, 0);
    page* q;
    list_for_each_entry(q, &h.list, lru) ASSERT_NE(q, p);
    h.release();
    p->mapping = nullptr;
    p->mem_cgroup_ = nullptr;
  }
  EXPECT_TRUE(tainted_mask & (1ul << TAINT_BAD_PAGE));
  // A bad tail page keeps the whole block out.
  page* b = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(b, nullptr);
  SetPageSlab(b + 3);
  __free_pages(b, 2);
  EXPECT_FALSE(PageBuddy(b));
}

KERNEL_TEST(BadPage, BurstsOfSixtyPerMinute) {
  LogCapture cap;
  page* p = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(p, nullptr);
  auto count = [&cap](const std::string& s) {
    size_t n = 0;
    for (size_t at = cap.text().find(s); at != std::string::npos; at = cap.text().find(s, at + 1)) n++;
    return n;
  };
  for (int i = 0; i < 61; i++) bad_page(p, "nonzero mapcount", 0);
  EXPECT_EQ(count("BUG: Bad page state in process"), 60u);
  jiffies += 60001;
  bad_page(p, "nonzero mapcount", 0);
  EXPECT_NE(cap.text().find("BUG: Bad page state: 1 messages suppressed\n"), std::string::npos);
  EXPECT_EQ(count("BUG: Bad page state in process"), 61u);
  set_page_count(p, 1);
  __free_pages(p, 0);
}

// ---- Both processors ----

TEST(Both, EveryPageInAllOrdersAndTypesComesBack) {
  krevo_test::KernelEnv env;
  FreeState start{}, end{};
  unsigned long taken[2] = {};
  env.run([&] {
    krevo_test::smp_board_setup();
    drain_all_pages(nullptr);
    start = free_state();
  });
  auto worker = [&taken](unsigned cpu) {
    return [&taken, cpu] {
      Held h;
      const gfp_t types[] = {0, __GFP_MOVABLE, __GFP_RECLAIMABLE};
      for (int round = 0; round < 2; round++) {
        for (int order = MAX_ORDER - 1; order >= 0; order--)
          for (gfp_t t : types) take_all(h, __GFP_MEMALLOC | t | ((cpu + order) & 1 ? __GFP_COLD : 0), static_cast<unsigned>(order));
        taken[cpu] = max(taken[cpu], h.count);
        h.release();
      }
      drain_local_pages(nullptr);
    };
  };
  // Drains reach the other processor through its call-function interrupt.
  krevo_test::run_both_serving(env, worker(0), worker(1));
  env.run([&] {
    drain_all_pages(nullptr);
    end = free_state();
    krevo_test::smp_board_teardown();
  });
  EXPECT_EQ(end, start);
  EXPECT_GT(taken[0] + taken[1], start.free_pages / 2);
}

// ---- Start-up ----

namespace {

std::string bring_up_log(std::uint32_t ram) {
  LogCapture cap;
  krevo_test::bring_up_memory(ram, false);  // the figures as the summary line saw them
  return cap.text();
}

}  // namespace

TEST(StartUp, LogsZonesNodesZonelistAndTheSummary) {
  for (int mb : {1024, 128}) {
    krevo_test::KernelEnv env(board_of(mb));
    std::string log;
    unsigned long free_k = 0, present = 0, managed = 0, totalram = 0;
    env.run([&] {
      log = bring_up_log(env.board().ram_bytes());
      free_k = global_page_state(NR_FREE_PAGES) * 4;
      present = normal()->present_pages;
      managed = normal()->managed_pages;
      totalram = totalram_pages;
    });
    std::string last = mb == 1024 ? "0x000000004fffffff" : "0x0000000007ffffff";
    EXPECT_NE(log.find("Zone ranges:\n  Normal   [mem 0x0000000000000000-" + last + "]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Movable zone start for each node\nEarly memory node ranges\n"), std::string::npos) << log;
    if (mb == 1024) {
      EXPECT_NE(log.find("  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n"
                         "  node   0: [mem 0x0000000020000000-0x000000004fffffff]\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find("  node   0: [mem 0x0000000000000000-0x0000000007ffffff]\n"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Initmem setup node 0 [mem 0x0000000000000000-" + last + "]\n"), std::string::npos);
    EXPECT_NE(log.find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Movable zone start for each node\n  Node"), std::string::npos) << log;
    EXPECT_EQ(present, static_cast<unsigned long>(mb) * 256);
    EXPECT_EQ(managed, totalram);
    char want[64];
    std::snprintf(want, sizeof(want), "Memory: %luK/%luK available (", free_k, present * 4);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof(want), "K bss, %luK reserved, 0K cma-reserved)\n", (present - totalram) * 4);
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
}

TEST(StartUp, LargeSystemHashSizing) {
  krevo_test::KernelEnv env;
  env.run([] {
    unsigned long saved = nr_kernel_pages;
    nr_kernel_pages = 131072;
    unsigned shift = 0, mask = 0;
    LogCapture cap;
    void* t = alloc_large_system_hash("Test", 4, 0, 13, 0, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 16u);
    EXPECT_EQ(mask, 0xffffu);
    EXPECT_NE(cap.text().find("Test hash table entries: 65536 (order: 6, 262144 bytes)\n"), std::string::npos)
        << cap.text();
    free_pages_exact(t, 262144);
    nr_kernel_pages = saved;
  });
}

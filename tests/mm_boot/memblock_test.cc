// Early memory regions: merging and gap filling on add, splitting on remove, the
// capacity of the static arrays, the top-down search that never hands out page 0, the
// frame iteration and the early allocation.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/memblock.h>
#include "asm/page.h"

namespace {

using namespace krevo;

constexpr phys_addr_t MB = 1u << 20;

using Ranges = std::vector<std::pair<phys_addr_t, phys_addr_t>>;

Ranges regions_of(const memblock_type& t) {
  Ranges r;
  for (unsigned long i = 0; i < t.cnt; i++) r.emplace_back(t.regions[i].base, t.regions[i].size);
  return r;
}

KERNEL_TEST(Memblock, AddMergesNeighboursAndFillsOnlyGaps) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0x1000, 0x2000, 0), 0);
  ASSERT_EQ(memblock_add_node(0x3000, 0x2000, 0), 0);
  EXPECT_EQ(regions_of(memblock.memory), (Ranges{{0x1000, 0x4000}}));
  EXPECT_EQ(memblock.memory.total_size, 0x4000u);

  // Two regions with a hole; a range over both adds the gaps only.
  ASSERT_EQ(memblock_add_node(0x10000, 0x1000, 0), 0);
  EXPECT_EQ(memblock.memory.cnt, 2u);
  ASSERT_EQ(memblock_add_node(0x2000, 0x10000, 0), 0);
  EXPECT_EQ(regions_of(memblock.memory), (Ranges{{0x1000, 0x11000}}));
  EXPECT_EQ(memblock.memory.total_size, 0x11000u);

  // Another node does not merge.
  ASSERT_EQ(memblock_add_node(0x12000, 0x1000, MAX_NUMNODES), 0);
  EXPECT_EQ(memblock.memory.cnt, 2u);
  memblock_reset();
}

KERNEL_TEST(Memblock, RemoveFromTheMiddleLeavesTwoRegions) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0, 16 * MB, 0), 0);
  ASSERT_EQ(memblock_remove(4 * MB, MB), 0);
  EXPECT_EQ(regions_of(memblock.memory), (Ranges{{0, 4 * MB}, {5 * MB, 11 * MB}}));
  EXPECT_EQ(memblock.memory.total_size, 15 * MB);
  // Removing everything leaves the single empty region.
  ASSERT_EQ(memblock_remove(0, 16 * MB), 0);
  EXPECT_EQ(regions_of(memblock.memory), (Ranges{{0, 0}}));
  EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
  // Reserve and free work on the other array the same way.
  ASSERT_EQ(memblock_reserve(0x5000, 0x3000), 0);
  ASSERT_EQ(memblock_free(0x6000, 0x1000), 0);
  EXPECT_EQ(regions_of(memblock.reserved), (Ranges{{0x5000, 0x1000}, {0x7000, 0x1000}}));
  EXPECT_TRUE(memblock_is_reserved(0x7fff));
  EXPECT_FALSE(memblock_is_reserved(0x6000));
  EXPECT_TRUE(memblock_is_region_reserved(0x6800, 0x1000));
  EXPECT_FALSE(memblock_is_region_reserved(0x6000, 0x1000));
  memblock_reset();
}

KERNEL_TEST(Memblock, SizeThatWouldWrapIsCut) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0xF0000000u, 0x20000000u, 0), 0);
  EXPECT_EQ(memblock.memory.regions[0].size, 0x0FFFFFFFu);
  EXPECT_EQ(memblock_end_of_DRAM(), 0xFFFFFFFFu);
  memblock_reset();
}

KERNEL_TEST(Memblock, The129thRegionNeedsResizing) {
  krevo_test::EarlyBoot early;  // the early arrays, before kmalloc runs
  memblock_reset();
  LogCapture log;
  for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++) ASSERT_EQ(memblock_reserve(i * 0x2000, 0x1000), 0);
  EXPECT_EQ(memblock.reserved.cnt, 128u);
  EXPECT_EQ(memblock_reserve(128 * 0x2000, 0x1000), -ENOMEM);
  EXPECT_EQ(memblock.reserved.cnt, 128u);
  // Allowed to resize but with no memory to put the new array in.
  memblock_allow_resize();
  EXPECT_EQ(memblock_reserve(128 * 0x2000, 0x1000), -ENOMEM);
  EXPECT_NE(log.text().find("memblock: Failed to double reserved array from 128 to 256 entries !"), std::string::npos);

  // With resizing allowed the array doubles into free memory (found from the top).
  ASSERT_EQ(memblock_add_node(120 * MB, 8 * MB, 0), 0);
  ASSERT_EQ(memblock_reserve(128 * 0x2000, 0x1000), 0);
  EXPECT_EQ(memblock.reserved.max, 256u);
  EXPECT_EQ(memblock.reserved.cnt, 130u);  // the new array is reserved as well
  EXPECT_EQ(__pa(memblock.reserved.regions), 128 * MB - 4096);
  EXPECT_TRUE(memblock_is_reserved(128 * MB - 1));
  for (phys_addr_t i = 0; i <= INIT_MEMBLOCK_REGIONS; i++) EXPECT_TRUE(memblock_is_reserved(i * 0x2000)) << i;
  memblock_reset();
}

KERNEL_TEST(Memblock, SearchGoesTopDownAndNeverBelowPageOne) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0, 64 * MB, 0), 0);
  EXPECT_EQ(memblock_find_in_range(0, 0, MB, 4096), 63 * MB);
  // Reservations are skipped; alignment rounds the candidate down.
  ASSERT_EQ(memblock_reserve(63 * MB, MB), 0);
  EXPECT_EQ(memblock_find_in_range(0, 0, MB, 4096), 62 * MB);
  EXPECT_EQ(memblock_find_in_range(0, 0, MB, 16 * MB), 48 * MB);
  // Only [0, 0x3000) free below a reservation: page 0 is never handed out.
  ASSERT_EQ(memblock_reserve(0x3000, 62 * MB - 0x3000), 0);
  EXPECT_EQ(memblock_find_in_range(0, 62 * MB, 0x1000, 0x1000), 0x2000u);
  EXPECT_EQ(memblock_find_in_range(0, 62 * MB, 0x3000, 0x1000), 0u);
  EXPECT_EQ(memblock_find_in_range(0, 62 * MB, 0x2000, 0x1000), 0x1000u);
  memblock_reset();
}

KERNEL_TEST(Memblock, FrameRangesAndNodeLookup) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0, 256 * MB, 0), 0);
  ASSERT_EQ(memblock_add_node(0x20000000u, 64 * MB, 0), 0);
  ASSERT_EQ(memblock_add_node(0x30000800u, 0x800, 0), 0);  // no whole page: skipped
  ASSERT_EQ(memblock_add_node(0x31000800u, 0x2000, 0), 0);  // rounded in
  Ranges seen;
  for (int i = -1;;) {
    unsigned long s, e;
    int nid;
    __next_mem_pfn_range(&i, MAX_NUMNODES, &s, &e, &nid);
    if (i == -1) break;
    EXPECT_EQ(nid, 0);
    seen.emplace_back(s, e);
  }
  EXPECT_EQ(seen, (Ranges{{0, 0x10000}, {0x20000, 0x24000}, {0x31001, 0x31002}}));
  unsigned long s = 0, e = 0;
  EXPECT_EQ(memblock_search_pfn_nid(0x20010, &s, &e), 0);
  EXPECT_EQ(s, 0x20000u);
  EXPECT_EQ(e, 0x24000u);
  EXPECT_EQ(memblock_search_pfn_nid(0x10000, &s, &e), -1);
  EXPECT_EQ(memblock_phys_mem_size(), 320 * MB + 0x2800);
  EXPECT_TRUE(memblock_is_region_memory(0x20000000u, 64 * MB));
  EXPECT_FALSE(memblock_is_region_memory(0x20000000u, 64 * MB + 1));
  memblock_reset();
}

KERNEL_TEST(Memblock, FreeRangesOfMemoryLessReserved) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0x10000, 0x10000, 0), 0);
  ASSERT_EQ(memblock_add_node(0x40000, 0x10000, 0), 0);
  ASSERT_EQ(memblock_reserve(0x14000, 0x1000), 0);
  ASSERT_EQ(memblock_reserve(0x1e000, 0x24000), 0);
  Ranges up, down;
  phys_addr_t st, en;
  for (u64 i = 0;;) {
    __next_mem_range(&i, NUMA_NO_NODE, 0, &memblock.memory, &memblock.reserved, &st, &en, nullptr);
    if (i == ~0ull) break;
    up.emplace_back(st, en);
  }
  for (u64 i = ~0ull;;) {
    __next_mem_range_rev(&i, NUMA_NO_NODE, 0, &memblock.memory, &memblock.reserved, &st, &en, nullptr);
    if (i == ~0ull) break;
    down.emplace_back(st, en);
  }
  const Ranges want{{0x10000, 0x14000}, {0x15000, 0x1e000}, {0x42000, 0x50000}};
  EXPECT_EQ(up, want);
  EXPECT_EQ(down, (Ranges{want.rbegin(), want.rend()}));
  memblock_reset();
}

KERNEL_TEST(Memblock, FlagsAreIsolatedAndFiltered) {
  memblock_reset();
  ASSERT_EQ(memblock_add_node(0x100000, 0x100000, 0), 0);
  ASSERT_EQ(memblock_mark_nomap(0x180000, 0x80000), 0);
  EXPECT_EQ(memblock.memory.cnt, 2u);
  EXPECT_TRUE(memblock_is_map_memory(0x17ffff));
  EXPECT_FALSE(memblock_is_map_memory(0x180000));
  EXPECT_TRUE(memblock_is_memory(0x180000));
  // The search skips the unmapped part.
  EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0x17f000u);
  ASSERT_EQ(memblock_mark_hotplug(0x100000, 0x100000), 0);
  ASSERT_EQ(memblock_clear_hotplug(0x100000, 0x100000), 0);
  EXPECT_EQ(memblock.memory.cnt, 2u);
  memblock_reset();
}

KERNEL_TEST(Memblock, EarlyAllocationReservesAndZeroes) {
  krevo_test::EarlyBoot early;  // the early arrays, before kmalloc runs
  memblock_reset();
  ASSERT_EQ(memblock_add_node(120 * MB, 8 * MB, 0), 0);
  auto* p = static_cast<unsigned char*>(__va(128 * MB - 4096));
  for (int i = 0; i < 4096; i++) p[i] = 0xa5;
  void* got = memblock_virt_alloc_try_nid_nopanic(100, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, MAX_NUMNODES);
  ASSERT_NE(got, nullptr);
  // Alignment 0 is the cache line: 100 bytes from the top, rounded down to 64.
  EXPECT_EQ(__pa(got), 128 * MB - 128);
  for (int i = 0; i < 100; i++) EXPECT_EQ(static_cast<unsigned char*>(got)[i], 0) << i;
  EXPECT_EQ(p[0], 0xa5);
  EXPECT_TRUE(memblock_is_region_reserved(__pa(got), 100));
  // A lowest address above all memory is dropped.
  void* low = memblock_virt_alloc_try_nid_nopanic(4096, 4096, 200 * MB, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
  EXPECT_EQ(__pa(low), 128 * MB - 8192);
  EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(16 * MB, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0), nullptr);
  phys_addr_t a = memblock_alloc_range(4096, 4096, 120 * MB, 121 * MB, MEMBLOCK_NONE);
  EXPECT_EQ(a, 121 * MB - 4096);
  memblock_reset();
}

KERNEL_TEST(Memblock, DebugOptionAndDump) {
  memblock_reset();
  EXPECT_EQ(early_memblock(nullptr), 0);
  EXPECT_EQ(memblock_debug, 0);
  char opt[] = "x,debug";
  EXPECT_EQ(early_memblock(opt), 0);
  EXPECT_EQ(memblock_debug, 1);
  LogCapture log;
  ASSERT_EQ(memblock_add_node(0, 0x1000000, 0), 0);
  ASSERT_EQ(memblock_reserve(0x1000, 0x2000), 0);
  __memblock_dump_all();
  memblock_debug = 0;
  const std::string& t = log.text();
  EXPECT_NE(t.find("memblock_reserve: [0x00000000001000-0x00000000002fff] flags 0x0"), std::string::npos) << t;
  EXPECT_NE(t.find("MEMBLOCK configuration:\n memory size = 0x1000000 reserved size = 0x2000\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" memory.cnt  = 0x1\n memory[0x0]\t[0x00000000000000-0x00000000ffffff], 0x1000000 bytes on node 0 flags: 0x0\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find(" reserved[0x0]\t[0x00000000001000-0x00000000002fff], 0x2000 bytes flags: 0x0\n"), std::string::npos) << t;
  memblock_reset();
}

}  // namespace

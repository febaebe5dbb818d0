// Media memory regions: the "bmem" option, the carving of RAM handed to the boot
// allocator, the controller-1 region, publication, the queries and page pinning; and,
// through a whole architecture set-up, that no byte of a region reaches the allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brcmstb_support.h"
#include "../board_setup/board_setup_support.h"

#include <krevo/bootmem.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "asm/page.h"
#include "asm/pgtable.h"

using namespace krevo;
using brcmstb_test::has;
using brcmstb_test::reset_platform;

namespace {

struct Region {
  u32 addr, size, valid;
  bool operator==(const Region&) const = default;
};

std::vector<Region> regions() {
  std::vector<Region> out;
  for (int i = 0; i < n_bmem_regions; i++)
    out.push_back({bmem_regions[i].addr, bmem_regions[i].size, bmem_regions[i].valid});
  return out;
}

// Each value on a board with dram0 MB on controller 0: the table after it and the
// message it logs.
KERNEL_TEST(BmemOption, Values) {
  struct Case {
    const char* value;
    unsigned long dram0;
    std::vector<Region> want;
    const char* message;
  };
  const Case cases[] = {
      {"96M@160M", 1024, {{0x0A000000, 0x06000000, 0}}, nullptr},
      {"64M", 512, {{0x0C000000, 0x04000000, 0}}, nullptr},
      {"16M@0", 128, {{0x07000000, 0x01000000, 0}}, nullptr},
      {"1G@2G", 1024, {{0x80000000, 0x40000000, 0}}, nullptr},
      {"300M", 256, {}, "bmem: '300M' is larger than lower memory (256 MB), ignoring\n"},
      {"256M", 1024, {}, "bmem: '256M' is larger than lower memory (1024 MB), ignoring\n"},
      {"1000", 1024, {}, "bmem: ignoring invalid range '1000' (is it missing an 'M' suffix?)\n"},
      {"16M@0x1000100", 1024, {}, "bmem: ignoring invalid range '16M@0x1000100'"},
      {"2G", 1024, {}, "bmem: argument '2G' is out of range, ignoring\n"},
      {"16M@0x90000000", 1024, {}, "bmem: argument '16M@0x90000000' is out of range, ignoring\n"},
      // 2^32 is out of range, not a size of 0.
      {"4G", 1024, {}, "bmem: argument '4G' is out of range, ignoring\n"},
      {"0", 1024, {}, "bmem: disabling reserved memory\n"},
  };
  for (const Case& c : cases) {
    reset_platform();
    brcm_dram0_size_mb = c.dram0;
    char buf[32];
    std::strcpy(buf, c.value);
    LogCapture cap;
    EXPECT_EQ(bmem_setup(buf), 0);
    EXPECT_EQ(regions(), c.want) << c.value;
    if (c.message) EXPECT_TRUE(has(cap.text(), c.message)) << c.value << "\n" << cap.text();
    EXPECT_EQ(bmem_disabled, std::string(c.value) == "0") << c.value;
  }
  // A fifth region is dropped.
  reset_platform();
  LogCapture cap;
  for (int i = 0; i < 5; i++) {
    char buf[] = "4M";
    (void)bmem_setup(buf);
  }
  EXPECT_EQ(n_bmem_regions, 4);
  EXPECT_TRUE(has(cap.text(), "bmem: too many regions, ignoring extras\n")) << cap.text();
}

std::vector<std::pair<u32, u32>> freed;
void record_free(phys_addr_t start, unsigned long size) { freed.push_back({start, size}); }

// Carving: regions wholly inside a range are kept back (lowest base first, the earlier
// record on equal bases), the rest is freed; a region straddling two ranges stays
// invalid and its memory is freed.
KERNEL_TEST(BmemCarve, RangesAroundRegions) {
  reset_platform();
  brcm_dram0_size_mb = 1024;
  bmem_regions[0] = {0x0A000000, 0x06000000, 0};
  bmem_regions[1] = {0x02000000, 0x01000000, 0};
  bmem_regions[2] = {0x02000000, 0x00100000, 0};  // same base: the earlier record wins
  bmem_regions[3] = {0x1FF00000, 0x00200000, 0};  // straddles two ranges
  n_bmem_regions = 4;
  freed.clear();
  LogCapture cap;
  bmem_carve(0, 0x10000000, record_free);
  bmem_carve(0x1FE00000, 0x00200000, record_free);
  bmem_carve(0x20000000, 0x00100000, record_free);
  EXPECT_EQ(freed, (std::vector<std::pair<u32, u32>>{{0, 0x02000000},
                                                     {0x03000000, 0x07000000},
                                                     {0x1FE00000, 0x00200000},
                                                     {0x20000000, 0x00100000}}));
  EXPECT_EQ(regions(), (std::vector<Region>{{0x0A000000, 0x06000000, 1},
                                            {0x02000000, 0x01000000, 1},
                                            {0x02000000, 0x00100000, 0},
                                            {0x1FF00000, 0x00200000, 0}}));
  EXPECT_TRUE(has(cap.text(), "bmem: adding 96 MB RESERVED region at 160 MB (0x06000000@0x0a000000)\n"))
      << cap.text();
  EXPECT_TRUE(has(cap.text(), "bmem: adding 16 MB RESERVED region at 32 MB (0x01000000@0x02000000)\n"));
  phys_addr_t a, s;
  // Valid regions count in table order, whatever their bases.
  EXPECT_EQ(bmem_region_info(0, &a, &s), 0);
  EXPECT_EQ(a, 0x0A000000u);
  EXPECT_EQ(bmem_region_info(1, &a, &s), 0);
  EXPECT_EQ(a, 0x02000000u);
  EXPECT_EQ(bmem_region_info(2, &a, &s), -ENOENT);
}

// The default region: once, at the first range, when no option gave or disabled one.
KERNEL_TEST(BmemCarve, DefaultRegion) {
  struct Case {
    unsigned long dram0;
    bool disabled;
    std::vector<Region> want;
  };
  const Case cases[] = {
      {128, false, {{0x04000000, 0x04000000, 1}}},
      {1024, false, {{0x04000000, 0x0C000000, 1}}},
      {64, false, {}},
      {1024, true, {}},
  };
  for (const Case& c : cases) {
    reset_platform();
    brcm_dram0_size_mb = c.dram0;
    bmem_disabled = c.disabled;
    if (c.disabled) bmem_regions[n_bmem_regions++] = {0x0A000000, 0x01000000, 0};
    freed.clear();
    bmem_carve(0, c.dram0 < 256 ? c.dram0 << 20 : 0x10000000, record_free);
    bmem_carve(0x20000000, 0x01000000, record_free);  // the defaults do not come back
    EXPECT_EQ(regions(), c.want) << c.dram0;
  }
}

// Controller 1's memory beyond the kernel's share becomes a valid region.
KERNEL_TEST(BmemMemc1, ExtraRegion) {
  reset_platform();
  brcm_dram1_size_mb = 512;
  brcm_dram1_start = 0x50000000;
  LogCapture cap;
  EXPECT_EQ(brcm_memc1_bmem(), 0);
  EXPECT_EQ(regions(), (std::vector<Region>{{0x50000000, 0x20000000, 1}}));
  EXPECT_TRUE(has(cap.text(),
                  "bmem: adding extra 512 MB RESERVED region at 1280 MB (0x20000000@0x50000000)\n"))
      << cap.text();
  // Nothing when the kernel has all of it, or the table is full.
  reset_platform();
  brcm_dram1_size_mb = brcm_dram1_krevo_mb = 256;
  EXPECT_EQ(brcm_memc1_bmem(), 0);
  brcm_dram1_krevo_mb = 0;
  n_bmem_regions = 4;
  EXPECT_EQ(brcm_memc1_bmem(), 0);
  EXPECT_EQ(n_bmem_regions, 4);
}

// Names count valid regions, so the index a resource is named by is the one the queries
// take; invalid regions are neither published nor found.
KERNEL_TEST(BmemQueries, PublishedNamesMatchTheQueries) {
  reset_platform();
  phys_addr_t a, s;
  EXPECT_EQ(bmem_region_info(0, &a, &s), -ENOENT);
  bmem_regions[0] = {0x04000000, 0x01000000, 1};
  bmem_regions[1] = {0x05000000, 0x01000000, 0};
  bmem_regions[2] = {0x06000000, 0x02000000, 1};
  n_bmem_regions = 3;
  EXPECT_EQ(bmem_region_setup(), 0);
  resource* r = iomem_resource.child;
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "bmem.0");
  EXPECT_EQ(r->start, 0x04000000u);
  EXPECT_EQ(r->end, 0x04FFFFFFu);
  EXPECT_EQ(r->flags, IORESOURCE_MEM);
  ASSERT_NE(r->sibling, nullptr);
  EXPECT_STREQ(r->sibling->name, "bmem.1");
  EXPECT_EQ(r->sibling->start, 0x06000000u);
  EXPECT_EQ(r->sibling->end, 0x07FFFFFFu);
  EXPECT_EQ(r->sibling->sibling, nullptr);

  EXPECT_EQ(bmem_region_info(1, &a, &s), 0);
  EXPECT_EQ(a, 0x06000000u);
  EXPECT_EQ(s, 0x02000000u);
  EXPECT_EQ(bmem_find_region(0x06000000, 0x02000000), 1);
  EXPECT_EQ(bmem_find_region(0x04FFF000, 0x1000), 0);
  EXPECT_EQ(bmem_find_region(0x04FFF000, 0x2000), -ENOENT);  // runs past the end
  EXPECT_EQ(bmem_find_region(0x05000000, 0x1000), -ENOENT);  // the invalid region
  iomem_resource.child = nullptr;
}

// Pinning: only a present entry whose frame has a memory map and lies in a region gives
// the page (with a reference); anything else is -EFAULT, a swap entry too.
KERNEL_TEST(BmemGetPage, EntriesAndFrames) {
  reset_platform();
  bmem_regions[0] = {0x04000000, 0x01000000, 1};
  n_bmem_regions = 1;
  auto* dir = static_cast<pgd_t*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  auto* table = static_cast<pte_t*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  ASSERT_TRUE(dir && table);
  for (unsigned i = 0; i < PTRS_PER_PGD; i++) dir[i].table = invalid_pte_table;
  dir[0x00400000 >> PGDIR_SHIFT].table = table;
  mm_struct mm;
  mm.pgd = dir;
  const u32 in_region = 0x04002000, outside = 0x03000000;
  struct Case {
    u32 pte;
    int result;
  };
  const Case cases[] = {
      {in_region | _PAGE_PRESENT | _PAGE_VALID, 0},
      {in_region | _PAGE_PRESENT | _PAGE_GLOBAL, 0},
      {outside | _PAGE_PRESENT | _PAGE_VALID, -EFAULT},
      {0x7F000000 | _PAGE_PRESENT | _PAGE_VALID, -EFAULT},  // beyond RAM: no memory map
      {_PAGE_GLOBAL, -EFAULT},
      {0, -EFAULT},
      // A swap entry whose offset bits read as a frame inside the region.
      {in_region | (3u << SWP_TYPE_SHIFT), -EFAULT},
  };
  for (const Case& c : cases) {
    table[5].pte = c.pte;
    page* pg = nullptr;
    int before = page_count(pfn_to_page(in_region >> PAGE_SHIFT));
    EXPECT_EQ(bmem_get_page(&mm, nullptr, 0x00405123, &pg), c.result) << std::hex << c.pte;
    if (c.result == 0) {
      EXPECT_EQ(pg, pfn_to_page(in_region >> PAGE_SHIFT));
      EXPECT_EQ(page_count(pg), before + 1);
      put_page(pg);
    }
  }
  // No out pointer: the answer alone.
  table[5].pte = in_region | _PAGE_PRESENT;
  EXPECT_EQ(bmem_get_page(&mm, nullptr, 0x00405000, nullptr), 0);
  // An empty directory entry.
  EXPECT_EQ(bmem_get_page(&mm, nullptr, 0x00805000, nullptr), -EFAULT);
  kfree(table);
  kfree(dir);
}

// The built-in line on a 1024 MB board: no page of either region reaches the boot
// allocator, the pages around them do; both regions are RAM in the unmapped window,
// outside the kernel's mapped window range.
TEST(BmemBootDeathTest, RegionsNeverReachTheAllocator) {
  sim::Settings s = board_setup::settings({{"DRAM0_SIZE", "1024"}});
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(s);
        env.exit_on_kernel_stop();
        board_setup::hand_over(env);
        sim::Board* board = &env.board();
        env.run([board] {
          board_setup::reset_state();
          char* cmdline = nullptr;
          setup_arch(&cmdline);
          const struct {
            u32 start, size;
          } want[] = {{0x0A000000, 96u << 20}, {0x20000000, 150u << 20}};
          std::string failure;
          for (int i = 0; i < 2; i++) {
            phys_addr_t a, sz;
            if (bmem_region_info(i, &a, &sz) != 0 || a != want[i].start || sz != want[i].size)
              failure += "region " + std::to_string(i) + "\n";
            for (u32 p = want[i].start; p < want[i].start + want[i].size; p += PAGE_SIZE)
              if (reserve_bootmem(p, PAGE_SIZE, BOOTMEM_EXCLUSIVE) != -EBUSY) {
                failure += "freed page " + std::to_string(p) + "\n";
                break;
              }
            u32 virt = want[i].start + 0x80000000u;
            if (!board->is_ram(want[i].start, want[i].size) ||
                (virt < VMALLOC_END && virt + want[i].size > VMALLOC_START))
              failure += "window\n";
          }
          for (u32 p : {0x09FFF000u, 0x29600000u})
            if (reserve_bootmem(p, PAGE_SIZE, BOOTMEM_EXCLUSIVE) != 0)
              failure += "neighbour " + std::to_string(p) + " not freed\n";
          std::fprintf(stderr, "%s", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 2);
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

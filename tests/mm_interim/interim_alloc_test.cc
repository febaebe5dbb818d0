// The interim allocators that carry the kernel until the real ones land: requests past
// the largest size, resizing in place and then moving, frees that are kernel bugs, and
// both processors allocating at once.
#include <gtest/gtest.h>

#include <cstdint>

#include "krevo_test.h"
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>

namespace {

using namespace krevo;

void fill(void* p, size_t from, size_t to, u8 seed) {
  for (size_t i = from; i < to; i++) static_cast<u8*>(p)[i] = static_cast<u8>(seed + i * 7);
}
bool holds(const void* p, size_t n, u8 seed) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const u8*>(p)[i] != static_cast<u8>(seed + i * 7)) return false;
  return true;
}

// Sizes whose size plus the block header wraps, and sizes just past the largest class,
// fail whole, zeroing or not; krealloc then leaves the block alone.
KERNEL_TEST(InterimKmalloc, RequestsPastTheLargestSizeFail) {
  const size_t largest = (1u << 25) - 16;
  void* keep = kmalloc(64, GFP_KERNEL);
  ASSERT_NE(keep, nullptr);
  fill(keep, 0, 64, 3);
  for (size_t n : {size_t(0xFFFFFFFF), size_t(0xFFFFFFF8), size_t(0xFFFFFFF1), size_t(0xFFFFFFF0),
                   size_t(0x80000000), largest + 1}) {
    EXPECT_EQ(kmalloc(n, GFP_KERNEL | __GFP_NOWARN), nullptr) << n;
    EXPECT_EQ(kzalloc(n, GFP_KERNEL | __GFP_NOWARN), nullptr) << n;
    EXPECT_EQ(krealloc(keep, n, GFP_KERNEL | __GFP_NOWARN), nullptr) << n;
  }
  EXPECT_EQ(kcalloc(2, 0x7FFFFFFC, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_TRUE(holds(keep, 64, 3));
  // Still serving ordinary requests.
  void* p = kzalloc(100, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<u8*>(p)[99], 0);
  kfree(p);
  kfree(keep);
}

// krealloc within the block's class keeps the block and takes the new size as the bytes
// it holds, so a later move copies all of them; a shrink keeps its prefix the same way.
KERNEL_TEST(InterimKrealloc, InPlaceThenMoveKeepsTheBytes) {
  struct Case {
    size_t first, in_place, moved;
  } cases[] = {{20, 40, 1000}, {1, 16, 17}, {100, 112, 5000}, {3000, 4000, 70000}, {40, 10, 100}};
  for (const Case& c : cases) {
    void* p = kmalloc(c.first, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    fill(p, 0, c.first, 11);
    void* q = krealloc(p, c.in_place, GFP_KERNEL);
    ASSERT_EQ(q, p) << c.first << " -> " << c.in_place << " stays in its block";
    size_t held = c.in_place;
    if (c.in_place > c.first) fill(q, c.first, c.in_place, 11);
    void* r = krealloc(q, c.moved, GFP_KERNEL);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r, q) << c.in_place << " -> " << c.moved << " moves";
    EXPECT_TRUE(holds(r, held, 11)) << c.first << " -> " << c.in_place << " -> " << c.moved;
    kfree(r);
  }
  // Growing in place with __GFP_ZERO clears the bytes added.
  u8* p = static_cast<u8*>(kmalloc(20, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 48; i++) p[i] = 0xAA;
  ASSERT_EQ(krealloc(p, 40, GFP_KERNEL | __GFP_ZERO), p);
  EXPECT_EQ(p[19], 0xAA);
  for (int i = 20; i < 40; i++) EXPECT_EQ(p[i], 0) << i;
  kfree(p);
}

// Both processors allocating, stamping, checking and freeing blocks of mixed classes at
// once: no block is handed to both, none is damaged.
TEST(InterimKmalloc, BothProcessorsAtOnce) {
  krevo_test::KernelEnv env;
  constexpr int ROUNDS = 3000, LIVE = 24;
  int bad[2] = {0, 0};
  auto worker = [&](int cpu) {
    return [&bad, cpu] {
      void* live[LIVE] = {};
      size_t size[LIVE] = {};
      for (int r = 0; r < ROUNDS; r++) {
        int slot = r % LIVE;
        if (live[slot]) {
          if (!holds(live[slot], size[slot], static_cast<u8>(cpu * 100 + slot))) bad[cpu]++;
          kfree(live[slot]);
        }
        size[slot] = 8 + (r * 37 + cpu * 11) % 600;
        live[slot] = kmalloc(size[slot], GFP_KERNEL);
        if (!live[slot]) {
          bad[cpu]++;
          continue;
        }
        fill(live[slot], 0, size[slot], static_cast<u8>(cpu * 100 + slot));
      }
      for (int s = 0; s < LIVE; s++) {
        if (live[s] && !holds(live[s], size[s], static_cast<u8>(cpu * 100 + s))) bad[cpu]++;
        kfree(live[s]);
      }
    };
  };
  env.run_both(worker(0), worker(1));
  EXPECT_EQ(bad[0], 0);
  EXPECT_EQ(bad[1], 0);
}

// The same block freed twice, one after the other or by both processors at once, is a
// kernel bug each time: the second free never puts it on the free list again.
TEST(InterimKmallocDeathTest, DoubleFreeIsAKernelBug) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          void* p = kmalloc(100, GFP_KERNEL);
          kfree(p);
          kfree(p);
        });
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        void* p = nullptr;
        env.run([&p] { p = kmalloc(100, GFP_KERNEL); });
        env.run_both([p] { kfree(p); }, [p] { kfree(p); });
      },
      ::testing::ExitedWithCode(1), "");
}

// kvfree tells the pools apart by address: general blocks and pages are never taken for
// large allocations.
KERNEL_TEST(InterimPools, KvfreeTellsThemApart) {
  void* k = kmalloc(64, GFP_KERNEL);
  void* big = kmalloc(1u << 20, GFP_KERNEL);
  void* v = vmalloc(3 * PAGE_SIZE);
  page* pg = alloc_pages(GFP_KERNEL, 0);
  ASSERT_TRUE(k && big && v && pg);
  EXPECT_FALSE(is_vmalloc_addr(k));
  EXPECT_FALSE(is_vmalloc_addr(static_cast<char*>(big) + (1u << 20) - 1));
  EXPECT_TRUE(is_vmalloc_addr(v));
  EXPECT_FALSE(is_vmalloc_addr(page_address(pg)));
  kvfree(k);
  kvfree(big);
  kvfree(v);
  __free_pages(pg, 0);
}

// On a 64 MB box the large-allocation region is a quarter of RAM, taken from the boot
// allocator: vmalloc serves up to it, and the page allocator, drained to its last free
// page, hands out none of the region's pages.
TEST(InterimPools, LargeRegionFitsA64MBBox) {
  sim::Settings settings = krevo_test::KernelEnv::small_board();
  settings.env["DRAM0_SIZE"] = "64";
  krevo_test::KernelEnv env(settings);
  env.run([] {
    constexpr size_t region = 16u << 20;
    EXPECT_EQ(vmalloc(region), nullptr);  // no room for the guard page
    void* v = vmalloc(region - PAGE_SIZE);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(v));
    EXPECT_TRUE(is_vmalloc_addr(static_cast<char*>(v) + region - PAGE_SIZE - 1));
    vfree(v);
    // Drain the page allocator, the pages linked through their first word.
    void* chain = nullptr;
    unsigned long taken = 0, in_region = 0;
    while (page* pg = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0)) {
      void* a = page_address(pg);
      if (is_vmalloc_addr(a) || is_vmalloc_addr(static_cast<char*>(a) + PAGE_SIZE - 1)) in_region++;
      *static_cast<void**>(a) = chain;
      chain = a;
      taken++;
    }
    EXPECT_GT(taken, 1000u);
    EXPECT_EQ(in_region, 0u);
    while (chain) {
      void* next = *static_cast<void**>(chain);
      __free_pages(virt_to_page(chain), 0);
      chain = next;
    }
  });
}

}  // namespace

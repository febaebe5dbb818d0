// The interim large-allocation region that carries the kernel until the real one lands.
#include <gtest/gtest.h>

#include <cstdint>

#include "krevo_test.h"
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>

namespace {

using namespace krevo;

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

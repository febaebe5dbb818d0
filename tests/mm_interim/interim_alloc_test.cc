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

}  // namespace

// The boot-time bitmap allocator: frees of whole pages and reservations of every page
// touched, exclusive reservations, the shared partial page of small allocations, goals,
// and the system stops for double frees and bad arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/bitops.h>
#include <krevo/bootmem.h>
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/memblock.h>
#include <krevo/mmzone.h>
#include <krevo/page_frag.h>
#include <krevo/vmstat.h>
#include "asm/page.h"

namespace {

using namespace krevo;

// A node of 512 frames taken from the page allocator (the test board's memory is in the
// buddy allocator already), the bitmap in its first frame; everything starts reserved.
constexpr unsigned long FRAMES = 512;
constexpr unsigned BLOCK_ORDER = 9;
page* block;
unsigned long FIRST;
phys_addr_t BASE;

bootmem_data* set_up_node() {
  block = alloc_pages(GFP_KERNEL, BLOCK_ORDER);
  EXPECT_NE(block, nullptr);
  FIRST = page_to_pfn(block);
  BASE = static_cast<phys_addr_t>(FIRST << PAGE_SHIFT);
  krevo_test::set_slab_running(false);
  bootmem_reset();
  EXPECT_EQ(bootmem_bootmap_pages(FRAMES), 1u);
  EXPECT_EQ(init_bootmem_node(NODE_DATA(0), FIRST, FIRST, FIRST + FRAMES), 64u);
  return &bootmem_node_data[0];
}

// Forgets the node and gives the block back.
void tear_down_node() {
  bootmem_reset();
  krevo_test::set_slab_running(true);
  __free_pages(block, BLOCK_ORDER);
}

bool reserved(const bootmem_data* b, unsigned long frame) {
  return test_bit(frame, static_cast<const unsigned long*>(b->node_bootmem_map));
}
unsigned long count_reserved(const bootmem_data* b) {
  unsigned long n = 0;
  for (unsigned long i = 0; i < FRAMES; i++) n += reserved(b, i);
  return n;
}

KERNEL_TEST(Bootmem, FreeTakesWholePagesReserveEveryPageTouched) {
  bootmem_data* b = set_up_node();
  EXPECT_EQ(count_reserved(b), FRAMES);
  // [0x1800, 0x5800) from the node start: whole pages 2, 3, 4.
  free_bootmem(BASE + 0x1800, 0x4000);
  EXPECT_EQ(count_reserved(b), FRAMES - 3);
  EXPECT_TRUE(reserved(b, 1));
  EXPECT_FALSE(reserved(b, 2));
  EXPECT_FALSE(reserved(b, 4));
  EXPECT_TRUE(reserved(b, 5));
  // Reserving [0x2800, 0x3001) touches pages 2 and 3.
  EXPECT_EQ(reserve_bootmem(BASE + 0x2800, 0x801, BOOTMEM_DEFAULT), 0);
  EXPECT_TRUE(reserved(b, 2));
  EXPECT_TRUE(reserved(b, 3));
  EXPECT_FALSE(reserved(b, 4));
  tear_down_node();
}

KERNEL_TEST(Bootmem, ExclusiveReservationOfAReservedPageUndoesItself) {
  bootmem_data* b = set_up_node();
  free_bootmem(BASE + 0x10000, 0x10000);  // frames 16-31
  EXPECT_EQ(reserve_bootmem(BASE + 0x14000, 0x1000, BOOTMEM_DEFAULT), 0);
  // Without the flag a double reservation is accepted.
  EXPECT_EQ(reserve_bootmem(BASE + 0x14000, 0x1000, BOOTMEM_DEFAULT), 0);
  // With it: [16, 21) would meet frame 20, so frames 16-19 are left free again.
  EXPECT_EQ(reserve_bootmem(BASE + 0x10000, 0x5000, BOOTMEM_EXCLUSIVE), -EBUSY);
  for (unsigned long f = 16; f < 32; f++) EXPECT_EQ(reserved(b, f), f == 20) << f;
  EXPECT_EQ(reserve_bootmem_node(NODE_DATA(0), BASE + 0x15000, 0x2000, BOOTMEM_EXCLUSIVE), 0);
  EXPECT_TRUE(reserved(b, 21));
  EXPECT_TRUE(reserved(b, 22));
  tear_down_node();
}

KERNEL_TEST(Bootmem, SmallAllocationsShareAPage) {
  bootmem_data* b = set_up_node();
  free_bootmem(BASE + 0x1000, (FRAMES - 1) * PAGE_SIZE);
  auto* fill = static_cast<unsigned char*>(__va(BASE + 0x1000));
  for (int i = 0; i < 300; i++) fill[i] = 0xee;
  auto* a = static_cast<unsigned char*>(__alloc_bootmem(100, 4, 0));
  auto* c = static_cast<unsigned char*>(__alloc_bootmem(100, 4, 0));
  EXPECT_EQ(__pa(a), BASE + 0x1000);
  EXPECT_EQ(c, a + 100);
  for (int i = 0; i < 200; i++) EXPECT_EQ(a[i], 0) << i;  // zeroed
  EXPECT_EQ(fill[200], 0xee);
  EXPECT_EQ(count_reserved(b), 2u);
  // An aligned request starts a new page; one that does not fit the shared page too.
  void* d = __alloc_bootmem(64, 4096, 0);
  EXPECT_EQ(__pa(d), BASE + 0x2000);
  void* e = __alloc_bootmem(8192, 4, 0);
  EXPECT_EQ(__pa(e), BASE + 64 + 0x2000);  // shares the page of d, then two more
  EXPECT_EQ(count_reserved(b), 5u);
  tear_down_node();
}

KERNEL_TEST(Bootmem, GoalAboveAllMemoryFallsBackToTheLowestFrames) {
  bootmem_data* b = set_up_node();
  free_bootmem(BASE + 0x1000, (FRAMES - 1) * PAGE_SIZE);
  void* beyond = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0x40000000);
  EXPECT_EQ(__pa(beyond), BASE + 0x1000);
  void* node = __alloc_bootmem_node(NODE_DATA(0), PAGE_SIZE, PAGE_SIZE, 0x40000000);
  EXPECT_EQ(__pa(node), BASE + 0x2000);
  // A goal inside the node is taken as given.
  void* high = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, BASE + 0x100000);
  EXPECT_EQ(__pa(high), BASE + 0x100000);
  EXPECT_EQ(__alloc_bootmem_nopanic(FRAMES * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
  EXPECT_EQ(b->node_bootmem_map != nullptr, true);
  tear_down_node();
}

KERNEL_TEST(Bootmem, DebugLines) {
  set_up_node();
  char opt[] = "";
  EXPECT_EQ(bootmem_debug_setup(opt), 0);
  LogCapture log;
  free_bootmem(BASE + 0x3000, 0x1000);
  EXPECT_EQ(reserve_bootmem(BASE + 0x3000, 0x1000, BOOTMEM_DEFAULT), 0);
  EXPECT_EQ(reserve_bootmem(BASE + 0x3000, 0x1000, BOOTMEM_DEFAULT), 0);
  bootmem_debug = 0;
  const std::string& t = log.text();
  char want[4][96];
  std::snprintf(want[0], sizeof(want[0]), "bootmem::mark_bootmem_node nid=0 start=%lx end=%lx reserve=0 flags=0\n",
                FIRST + 3, FIRST + 4);
  std::snprintf(want[1], sizeof(want[1]), "bootmem::__free nid=0 start=%lx end=%lx\n", FIRST + 3, FIRST + 4);
  std::snprintf(want[2], sizeof(want[2]), "bootmem::__reserve nid=0 start=%lx end=%lx flags=0\n", FIRST + 3,
                FIRST + 4);
  std::snprintf(want[3], sizeof(want[3]), "bootmem::__reserve silent double reserve of PFN %lx\n", FIRST + 3);
  for (const char* w : want) EXPECT_NE(t.find(w), std::string::npos) << w << t;
  tear_down_node();
}

// The hand-over: whole free 32-frame windows go to the buddy allocator as order-5 blocks,
// the rest page by page, then the bitmap's page; every zone's managed pages count exactly
// what was released, and a second call releases nothing.
KERNEL_TEST(Bootmem, HandOverReleasesEveryFreeFrameAndTheBitmap) {
  zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
  bootmem_data* b = set_up_node();
  free_bootmem(BASE + 32 * PAGE_SIZE, 64 * PAGE_SIZE);    // frames 32-95: two windows
  free_bootmem(BASE + 161 * PAGE_SIZE, 31 * PAGE_SIZE);   // frames 161-191: 31 pages
  void* kept = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, BASE + 180 * PAGE_SIZE);
  EXPECT_EQ(__pa(kept), BASE + 180 * PAGE_SIZE);
  const unsigned long managed = z->managed_pages, total = totalram_pages;
  drain_local_pages(z);
  refresh_cpu_vm_stats();
  const unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);

  EXPECT_EQ(free_all_bootmem(), 64u + 30 + 1);
  EXPECT_EQ(b->node_bootmem_map, nullptr);
  EXPECT_EQ(z->managed_pages, 95u);
  EXPECT_EQ(totalram_pages, total + 95);
  drain_local_pages(z);
  refresh_cpu_vm_stats();
  EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free_before + 95);
  for (unsigned long f : {32ul, 95ul, 161ul, 191ul, 0ul}) EXPECT_TRUE(is_free_buddy_page(block + f)) << f;
  for (unsigned long f : {1ul, 31ul, 96ul, 160ul, 180ul, 192ul}) EXPECT_FALSE(is_free_buddy_page(block + f)) << f;
  EXPECT_EQ(free_all_bootmem(), 0u);

  // Bitmap operations after the hand-over warn and do nothing.
  free_bootmem(BASE + PAGE_SIZE, PAGE_SIZE);
  EXPECT_EQ(reserve_bootmem(BASE + PAGE_SIZE, PAGE_SIZE, BOOTMEM_EXCLUSIVE), 0);

  // The rest of the block goes back as late boot memory; the counts are put back.
  struct Range {
    unsigned long first, end;
  };
  for (Range r : {Range{1, 32}, Range{96, 161}, Range{180, 181}, Range{192, FRAMES}})
    __memblock_free_late(BASE + r.first * PAGE_SIZE, (r.end - r.first) * PAGE_SIZE);
  EXPECT_EQ(totalram_pages, total + FRAMES);
  z->managed_pages = managed;
  totalram_pages = total;
  bootmem_reset();
}

// Each body runs on a node whose frame 1 is free.
void stops(void (*body)()) {
  krevo_test::KernelEnv env;
  env.exit_on_kernel_stop();
  env.run([body] {
    set_up_node();
    free_bootmem(BASE + 0x1000, 0x1000);
    body();
  });
}

TEST(BootmemDeathTest, DoubleFreeOrBadArgumentsStopTheSystem) {
  krevo_test::set_death_test_style();
  const auto stopped = ::testing::ExitedWithCode(1);
  EXPECT_EXIT(stops([] { free_bootmem(BASE + 0x1000, 0x1000); }), stopped, "");
  EXPECT_EXIT(stops([] { (void)__alloc_bootmem(0, 4, 0); }), stopped, "");
  EXPECT_EXIT(stops([] { (void)__alloc_bootmem(16, 3, 0); }), stopped, "");
  EXPECT_EXIT(stops([] { free_bootmem(BASE + (FRAMES << PAGE_SHIFT), 0x2000); }), stopped, "");
  EXPECT_EXIT(stops([] { (void)__alloc_bootmem(FRAMES * PAGE_SIZE, PAGE_SIZE, 0); }), stopped, "");
}

}  // namespace

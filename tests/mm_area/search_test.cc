// The free-range search and the MIPS address-space layout: the gap-tree searches against
// a scan of the holes for random areas, lengths, limits and colour alignments; placement
// with cache colouring, fixed requests, hints and the top-down fallback; the layout choice
// and the randomised break with a fixed random source; the kernel-address validity test.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "host_errno_off.h"
#include "area_board.h"
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "asm/cacheflush.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::check;
using area_test::kBase;

// The random source of this program: a fixed value the tests choose.
namespace area_test {
unsigned long random_value = 0x12345;
}
namespace krevo {
unsigned long get_random_long() { return area_test::random_value; }
}  // namespace krevo

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long NOMEM = static_cast<unsigned long>(-ENOMEM), INVAL = static_cast<unsigned long>(-EINVAL);

using Holes = std::vector<std::pair<unsigned long, unsigned long>>;  // the areas, in order

// The padded length and the bounds a gap must meet (false: none can).
bool limits(const vm_unmapped_area_info& i, unsigned long* padded, unsigned long* low, unsigned long* high) {
  *padded = i.length + i.align_mask;
  if (*padded < i.length || i.high_limit < *padded) return false;
  *high = i.high_limit - *padded;
  if (i.low_limit > *high) return false;
  *low = i.low_limit + *padded;
  return true;
}

// The searches' answers by a scan over the gaps.
unsigned long scan_bottom_up(const Holes& areas, const vm_unmapped_area_info& i) {
  unsigned long padded, low, high;
  if (!limits(i, &padded, &low, &high)) return NOMEM;
  unsigned long gs = 0;
  auto found = [&](unsigned long g) {
    if (g < i.low_limit) g = i.low_limit;
    return g + ((i.align_offset - g) & i.align_mask);
  };
  for (auto [s, e] : areas) {
    if (gs > high) return NOMEM;
    if (s >= low && s - gs >= padded) return found(gs);
    gs = e;
  }
  return gs > high ? NOMEM : found(gs);
}

unsigned long scan_top_down(const Holes& areas, const vm_unmapped_area_info& i) {
  unsigned long padded, low, high;
  if (!limits(i, &padded, &low, &high)) return NOMEM;
  auto found = [&](unsigned long ge) {
    unsigned long r = ge - i.length;
    return r - ((r - i.align_offset) & i.align_mask);
  };
  unsigned long highest = areas.empty() ? 0 : areas.back().second;
  if (highest <= high) return found(i.high_limit);
  for (size_t k = areas.size(); k-- > 0;) {
    unsigned long gs = k ? areas[k - 1].second : 0, ge = areas[k].first;
    if (ge < low) return NOMEM;
    if (gs <= high && ge - gs >= padded) return found(std::min(ge, i.high_limit));
  }
  return NOMEM;
}

KERNEL_TEST_ON(AreaBoard, Search, GapTreeAgreesWithAScan) {
  std::mt19937 rng(11);
  const unsigned long masks[] = {0, 0x3000, 0x1000, 0x7000, 0xF000};
  for (int round = 0; round < 40; round++) {
    mm_struct* m = area_test::new_mm();
    Holes areas;
    // Random areas below 64 MB, some from address 0 up.
    unsigned long at = (rng() % 3) * P;
    int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; k++) {
      unsigned long len = (1 + rng() % 8) * P;
      if (at + len > (64ul << 20)) break;
      ASSERT_NE(add_area(m, at, at + len, VM_READ | (k % 2 ? VM_WRITE : 0)), nullptr);
      areas.emplace_back(at, at + len);
      at += len + (rng() % 4 == 0 ? 0 : (rng() % 64) * P);
    }
    ASSERT_EQ(check(m), "");
    for (int q = 0; q < 300; q++) {
      vm_unmapped_area_info i{};
      i.length = (1 + rng() % 32) * P;
      i.align_mask = masks[rng() % 5];
      i.align_offset = (rng() % 16) * P;
      i.low_limit = (rng() % 2) ? P : (rng() % 16384) * P;
      i.high_limit = i.low_limit + (rng() % 20000) * P;
      if (rng() % 8 == 0) i.high_limit = TASK_SIZE;
      ASSERT_EQ(unmapped_area(&i), scan_bottom_up(areas, i)) << "round " << round << " query " << q;
      ASSERT_EQ(unmapped_area_topdown(&i), scan_top_down(areas, i)) << "round " << round << " query " << q;
      unsigned long r = unmapped_area(&i);
      if (!IS_ERR_VALUE(r)) {
        EXPECT_EQ((r - i.align_offset) & i.align_mask, 0u);
        EXPECT_LE(r + i.length, i.high_limit);
      }
    }
  }
}

KERNEL_TEST_ON(AreaBoard, Search, EdgeCases) {
  mm_struct* m = area_test::mm();
  vm_unmapped_area_info i{0, 4 * P, 0x100000, 0x200000, 0, 0};
  EXPECT_EQ(unmapped_area(&i), 0x100000u) << "an empty space: the low limit";
  EXPECT_EQ(unmapped_area_topdown(&i), 0x200000u - 4 * P) << "an empty space: the high limit less the length";
  i.align_mask = 0x3000;
  i.align_offset = P;
  EXPECT_EQ(unmapped_area(&i), 0x101000u);
  EXPECT_EQ(unmapped_area_topdown(&i), 0x1F9000u);
  // A hole exactly the padded length is taken; one page less is not.
  ASSERT_NE(add_area(m, 0, 0x100000 + 0x1000), nullptr);
  ASSERT_NE(add_area(m, 0x101000 + 4 * P, 0x400000), nullptr);
  vm_unmapped_area_info exact{0, 4 * P, 0x1000, 0x400000, 0, 0};
  EXPECT_EQ(unmapped_area(&exact), 0x101000u);
  EXPECT_EQ(unmapped_area_topdown(&exact), 0x101000u);
  exact.length = 5 * P;
  EXPECT_EQ(unmapped_area(&exact), NOMEM);
  EXPECT_EQ(unmapped_area_topdown(&exact), NOMEM);
  vm_unmapped_area_info big{0, 0x500000, 0, 0x400000, 0, 0};
  EXPECT_EQ(unmapped_area(&big), NOMEM) << "longer than the high limit";
  EXPECT_EQ(unmapped_area_topdown(&big), NOMEM);

  // get_unmapped_area's own checks.
  EXPECT_EQ(get_unmapped_area(nullptr, 0, 0x80001000, 0, MAP_PRIVATE), NOMEM);
  static const file_operations odd = {.get_unmapped_area = [](filp*, unsigned long, unsigned long, unsigned long,
                                                             unsigned long) { return 0x20000800ul; }};
  filp* f = area_test::test_file();
  const file_operations* saved = f->fops;
  f->fops = &odd;
  EXPECT_EQ(get_unmapped_area(f, 0, P, 0, MAP_PRIVATE), INVAL) << "a search answer not page aligned";
  f->fops = saved;
  fput(f);
}

KERNEL_TEST_ON(AreaBoard, Search, SharedAnonymousUsesTheSharedSearchAtOffsetZero) {
  area_test::new_mm();
  unsigned long saved = shm_align_mask;
  shm_align_mask = 0x3FFF;
  // At page offset 0 the colour of the result is 0 whatever offset the caller passed.
  for (unsigned long pgoff : {0ul, 1ul, 3ul}) {
    unsigned long a = get_unmapped_area(nullptr, 0, 2 * P, pgoff, MAP_SHARED);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    EXPECT_EQ(a & 0x3FFF, 0u) << pgoff;
  }
  shm_align_mask = saved;
}

// --- The layout ----------------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Layout, ColouredPlacementAndFixedRequests) {
  mm_struct* m = area_test::mm();
  unsigned long saved = shm_align_mask;
  shm_align_mask = 0x3FFF;
  filp* f = area_test::test_file();
  for (auto place : {arch_get_unmapped_area, arch_get_unmapped_area_topdown}) {
    m->mmap_base = 0x40000000;
    unsigned long a = place(f, 0, 3 * P, 1, MAP_SHARED);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    EXPECT_EQ((a >> 12) & 3, 1u) << "the colour of page offset 1";
    EXPECT_EQ(place(f, 0x20002000, P, 1, MAP_SHARED), 0x20005000u) << "a hint is coloured";
    EXPECT_EQ(place(nullptr, 0x20002001, P, 0, MAP_PRIVATE), 0x20003000u) << "uncoloured: page-rounded";
    EXPECT_EQ(place(f, 0x20002000, P, 1, MAP_SHARED | MAP_FIXED), INVAL) << "a fixed shared alias";
    EXPECT_EQ(place(f, 0x20001000, P, 1, MAP_SHARED | MAP_FIXED), 0x20001000u);
    EXPECT_EQ(place(f, 0x20002000, P, 1, MAP_PRIVATE | MAP_FIXED), 0x20002000u) << "a fixed private one";
    EXPECT_EQ(place(nullptr, 0x7FFFF000, 2 * P, 0, MAP_PRIVATE | MAP_FIXED), INVAL);
    EXPECT_EQ(place(nullptr, 0, 0x80001000, 0, MAP_PRIVATE), NOMEM);
  }
  // A hint over an area is not taken.
  ASSERT_NE(add_area(m, 0x30000000, 0x30010000), nullptr);
  m->mmap_base = 0x30000000;
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x30004000, P, 0, MAP_PRIVATE), 0x30010000u);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0x30004000, P, 0, MAP_PRIVATE), 0x30000000u - P);
  // Top-down with no room below the base falls back to the search above it.
  area_test::new_mm()->mmap_base = 0x3000;
  ASSERT_NE(add_area(area_test::mm(), 0x1000, 0x3000), nullptr);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 4 * P, 0, MAP_PRIVATE), 0x3000u);
  fput(f);
  shm_align_mask = saved;
}

KERNEL_TEST_ON(AreaBoard, Layout, PickLayoutAndRandomisedBreak) {
  mm_struct* m = area_test::mm();
  area_test::random_value = 0x12345;
  constexpr unsigned long rnd = 0x345000;  // (0x12345 << 12) & 0xFFFFFF
  EXPECT_EQ(arch_mmap_rnd(), rnd);
  struct Case {
    const char* what;
    unsigned long stack;
    unsigned personality;
    int legacy_sysctl;
    bool randomise;
    unsigned long base;
    bool top_down;
  } const cases[] = {
      {"unlimited stack: legacy", RLIM_INFINITY, 0, 0, true, 0x2AAAB000 + rnd, false},
      {"8 MB stack: the gap is raised to 128 MB", 8ul << 20, 0, 0, true, 0x78000000 - rnd, true},
      {"a stack limit above five sixths is lowered", 0x70000000, 0, 0, true, 0x15211000, true},
      {"no randomisation", 8ul << 20, 0, 0, false, 0x78000000, true},
      {"the compatible-layout personality", 8ul << 20, ADDR_COMPAT_LAYOUT, 0, true, 0x2AAAB000 + rnd, false},
      {"legacy_va_layout", 8ul << 20, 0, 1, false, 0x2AAAB000, false},
  };
  unsigned saved_pers = current->personality;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current->signal->rlim[RLIMIT_STACK].rlim_cur = c.stack;
    current->personality = c.personality;
    sysctl_legacy_va_layout = c.legacy_sysctl;
    if (c.randomise)
      current->flags |= PF_RANDOMIZE;
    else
      current->flags &= ~PF_RANDOMIZE;
    arch_pick_mmap_layout(m);
    EXPECT_EQ(m->mmap_base, c.base);
    EXPECT_EQ(m->get_unmapped_area, c.top_down ? arch_get_unmapped_area_topdown : arch_get_unmapped_area);
  }
  current->personality = saved_pers;
  current->flags &= ~PF_RANDOMIZE;
  sysctl_legacy_va_layout = 0;
  current->signal->rlim[RLIMIT_STACK].rlim_cur = RLIM_INFINITY;

  // The break: up by (random << 12) & 0x7FFFFF, page-rounded, never below where it was.
  m->brk = 0x10000800;
  EXPECT_EQ(arch_randomize_brk(m), 0x10346000u);
  m->brk = 0xFFFFE000;
  EXPECT_EQ(arch_randomize_brk(m), 0xFFFFE000u) << "a wrap keeps the break";
  m->mmap_base = kBase;
  m->get_unmapped_area = arch_get_unmapped_area;
}

// Only the directly mapped window below high_memory has page records here (the hosted
// image's statics have no frame in board RAM).
KERNEL_TEST(VirtAddr, ValidOnlyInMappedRam) {
  void* saved = high_memory;
  void* block = kmalloc(64, GFP_KERNEL);
  // The end of RAM a megabyte boundary above the block.
  const unsigned long hm = (reinterpret_cast<unsigned long>(block) | 0xFFFFF) + 1;
  high_memory = reinterpret_cast<void*>(hm);
  static int image_static;
  struct {
    const char* what;
    unsigned long addr;
    int want;
  } const cases[] = {
      {"user address", 0x00400000, 0},
      {"last user byte", 0x7FFFFFFF, 0},
      {"first RAM byte", 0x80000000, 1},
      {"a slab block", reinterpret_cast<unsigned long>(block), 1},
      {"last byte below high_memory", hm - 1, 1},
      {"high_memory", hm, 0},
      {"register window", 0x90000000, 0},
      {"vmalloc range", 0xD0000000, 0},
      {"an image static", reinterpret_cast<unsigned long>(&image_static), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(__virt_addr_valid(reinterpret_cast<void*>(c.addr)), c.want) << c.what;
  kfree(block);
  high_memory = saved;
}

}  // namespace

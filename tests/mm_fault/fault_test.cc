// Faults resolved by handle_mm_fault on the test task's address space: anonymous and
// zero-page faults, copy-on-write after a fork and reuse by the survivor, file faults
// with fault-around, the fault-around size, and two processors faulting one page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "host_errno_off.h"
#include "fault_support.h"
#include "smp_board.h"
#include <krevo/debugfs.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/swap.h>

using namespace krevo;
using area_test::AreaBoard;
using area_test::kBase;
using namespace fault_test;

namespace {

constexpr unsigned long kPrivate = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

bool zeroed(page* pg) {
  const auto* b = static_cast<const unsigned char*>(page_address(pg));
  for (unsigned i = 0; i < P; i++)
    if (b[i]) return false;
  return true;
}

page* page_of(mm_struct* m, unsigned long addr) { return pfn_to_page(pte_pfn(entry(m, addr))); }

}  // namespace

// A first read maps the zero page of the address's colour and takes nothing; a later
// write replaces it by a fresh zeroed page; a first write maps a fresh zeroed page at
// once, dirty and writable.
KERNEL_TEST_ON(AreaBoard, AnonFaults, ZeroPageThenFreshPage) {
  colour_zero_pages();
  mm_struct* m = space();
  vm_area_struct* v = area(m, kBase, kBase + 8 * P, kPrivate);
  page* zero = virt_to_page(reinterpret_cast<void*>(empty_zero_page));
  const int refs = page_count(zero + 1);

  EXPECT_EQ(handle_mm_fault(v, kBase + P + 12, 0), 0);
  EXPECT_EQ(entry(m, kBase + P).pte, (page_to_pfn(zero + 1) << _PFN_SHIFT) | kProt) << "colour 1";
  EXPECT_EQ(handle_mm_fault(v, kBase + 6 * P, 0), 0);
  EXPECT_EQ(pte_pfn(entry(m, kBase + 6 * P)), page_to_pfn(zero + 2));
  EXPECT_EQ(page_count(zero + 1), refs);
  EXPECT_EQ(page_mapcount(zero + 1), 0);
  EXPECT_EQ(rss(m, MM_ANONPAGES), 0);
  EXPECT_EQ(v->anon_root, nullptr) << "a read needs no anon_vma";

  // Writing where the zero page is mapped.
  EXPECT_EQ(handle_mm_fault(v, kBase + P, FLT_WRITE), FR_WROTE);
  pte_t e = entry(m, kBase + P);
  EXPECT_FALSE(is_zero_pfn(pte_pfn(e)));
  EXPECT_EQ(e.pte & 0xFFF, kProt | _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY) << "not young: the TLB handler makes it so";
  page* fresh = page_of(m, kBase + P);
  EXPECT_TRUE(zeroed(fresh));
  EXPECT_EQ(page_mapcount(fresh), 1);
  EXPECT_TRUE(PageAnon(fresh));
  EXPECT_EQ(page_count(zero + 1), refs) << "the zero page kept no reference";

  // A first write.
  EXPECT_EQ(handle_mm_fault(v, kBase + 3 * P, FLT_WRITE | FLT_USER), 0);
  e = entry(m, kBase + 3 * P);
  EXPECT_EQ(e.pte & 0xFFF, kProt | _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY);
  EXPECT_TRUE(zeroed(page_of(m, kBase + 3 * P)));
  EXPECT_EQ(page_mapcount(page_of(m, kBase + 3 * P)), 1);
  EXPECT_EQ(rss(m, MM_ANONPAGES), 2);
  EXPECT_NE(v->anon_root, nullptr);

  // A read of a present entry makes it young; nothing else changes.
  EXPECT_EQ(handle_mm_fault(v, kBase + 3 * P, 0), 0);
  EXPECT_EQ(entry(m, kBase + 3 * P).pte, e.pte | _PAGE_ACCESSED | _PAGE_VALID);
}

// Anonymous areas that cannot take a page: shared without operations, and the lowest page
// of a stack area whose lower neighbour ends there and does not grow down.
KERNEL_TEST_ON(AreaBoard, AnonFaults, SharedWithoutOperationsAndTheStackGuard) {
  colour_zero_pages();
  mm_struct* m = space();
  vm_area_struct* shared = area(m, kBase, kBase + 2 * P, kPrivate | VM_SHARED | VM_MAYSHARE);
  EXPECT_EQ(handle_mm_fault(shared, kBase, FLT_WRITE), FR_SIGBUS);
  EXPECT_EQ(handle_mm_fault(shared, kBase, 0), FR_SIGBUS);
  area(m, kBase + 4 * P, kBase + 6 * P, kPrivate);
  vm_area_struct* stack = area(m, kBase + 6 * P, kBase + 8 * P, kPrivate | VM_GROWSDOWN);
  EXPECT_EQ(handle_mm_fault(stack, kBase + 6 * P, FLT_WRITE), FR_SIGSEGV);
  EXPECT_EQ(entry(m, kBase + 6 * P).pte, 0u);
  EXPECT_EQ(handle_mm_fault(stack, kBase + 7 * P, FLT_WRITE), 0) << "above its lowest page";
}

// After a fork both entries lose write; the parent's write gets a copy, and the child,
// now the page's only user, reuses it in place and takes it into its own anon_vma.
KERNEL_TEST_ON(AreaBoard, CopyOnWrite, CopyThenReuseBySurvivor) {
  colour_zero_pages();
  mm_struct* pm = space();
  vm_area_struct* p = area(pm, kBase, kBase + 4 * P, kPrivate);
  ASSERT_EQ(handle_mm_fault(p, kBase, FLT_WRITE), 0);
  page* pg = page_of(pm, kBase);
  std::memset(page_address(pg), 0x5A, P);

  vm_area_struct* c = share_as_fork(p, kBase, 1);
  ASSERT_NE(c, nullptr);
  mm_struct* cm = c->owner;
  ASSERT_EQ(page_mapcount(pg), 2);

  EXPECT_EQ(handle_mm_fault(p, kBase + 8, FLT_WRITE), FR_WROTE);
  page* copy = page_of(pm, kBase);
  ASSERT_NE(copy, pg);
  EXPECT_EQ(static_cast<unsigned char*>(page_address(copy))[P - 1], 0x5A);
  EXPECT_TRUE(pte_write(entry(pm, kBase)));
  EXPECT_EQ(page_mapcount(pg), 1);
  EXPECT_EQ(page_mapcount(copy), 1);
  lru_add_drain();  // the add vector holds references of its own
  EXPECT_EQ(page_count(pg), 1) << "the parent's reference went with its entry";
  EXPECT_EQ(rss(pm, MM_ANONPAGES), 1);

  EXPECT_EQ(handle_mm_fault(c, kBase, FLT_WRITE), FR_WROTE);
  EXPECT_EQ(page_of(cm, kBase), pg) << "reused in place";
  EXPECT_TRUE(pte_write(entry(cm, kBase)));
  EXPECT_EQ(page_anon_vma(pg), c->anon_root) << "moved to the survivor's own anon_vma";
  EXPECT_NE(c->anon_root, p->anon_root);
  EXPECT_EQ(rss(cm, MM_ANONPAGES), 1);
}

// File faults through the area's fault operation: a read maps the file's page; a write
// to a private area maps a private copy (file page counted off, anonymous on), and so
// does a later write to the read entry; a write to a shared area tells the file once.
KERNEL_TEST_ON(AreaBoard, FileFaults, ReadPrivateCopyAndSharedWrite) {
  mm_struct* m = space();
  filp* f = area_test::test_file();
  FileCache cache;
  g_cache = &cache;
  cache.mapping = f->mapping;
  page* p0 = cache.add(0, 0x11);
  page* p1 = cache.add(1, 0x22);
  static const vm_operations_struct ops = {.fault = cache_fault, .page_mkwrite = cache_mkwrite};
  vm_area_struct* priv = area(m, kBase, kBase + 2 * P, kPrivate, &ops);
  priv->file = f;
  EXPECT_EQ(handle_mm_fault(priv, kBase, 0), 0);
  EXPECT_EQ(page_of(m, kBase), p0);
  EXPECT_EQ(page_mapcount(p0), 1);
  EXPECT_EQ(page_count(p0), 2);
  EXPECT_FALSE(PageLocked(p0));
  EXPECT_EQ(rss(m, MM_FILEPAGES), 1);

  EXPECT_EQ(handle_mm_fault(priv, kBase, FLT_WRITE), FR_WROTE);
  page* copy = page_of(m, kBase);
  EXPECT_NE(copy, p0);
  EXPECT_EQ(static_cast<unsigned char*>(page_address(copy))[7], 0x11);
  EXPECT_EQ(page_mapcount(p0), 0);
  EXPECT_EQ(page_count(p0), 1);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 0);
  EXPECT_EQ(rss(m, MM_ANONPAGES), 1);

  EXPECT_EQ(handle_mm_fault(priv, kBase + P, FLT_WRITE), 0) << "a first write copies at once";
  EXPECT_NE(page_of(m, kBase + P), p1);
  EXPECT_EQ(static_cast<unsigned char*>(page_address(page_of(m, kBase + P)))[0], 0x22);
  EXPECT_EQ(page_count(p1), 1) << "the file page went back";
  EXPECT_EQ(rss(m, MM_ANONPAGES), 2);

  vm_area_struct* shared = area(m, kBase + 4 * P, kBase + 6 * P, kPrivate | VM_SHARED | VM_MAYSHARE, &ops);
  shared->file = f;
  EXPECT_EQ(handle_mm_fault(shared, kBase + 5 * P, FLT_WRITE), 0);
  EXPECT_EQ(page_of(m, kBase + 5 * P), p1);
  EXPECT_EQ(cache.mkwrites, 1);
  EXPECT_EQ(cache.mkwrite_flags, FLT_WRITE | FLT_NOTIFY_WRITE);
  EXPECT_TRUE(pte_write(entry(m, kBase + 5 * P)));
  EXPECT_TRUE(PageDirty(p1));
  EXPECT_FALSE(PageLocked(p1));
  EXPECT_EQ(shared->flags, kPrivate | VM_SHARED | VM_MAYSHARE);

  // No page at the index: the operation's bus error.
  EXPECT_EQ(handle_mm_fault(priv, kBase + P, 0), 0) << "present: only made young";
  static const vm_operations_struct no_fault = {};
  vm_area_struct* none = area(m, kBase + 8 * P, kBase + 9 * P, kPrivate, &no_fault);
  EXPECT_EQ(handle_mm_fault(none, kBase + 8 * P, 0), FR_SIGBUS);
  g_cache = nullptr;
}

// The fault-around window: the range map_pages is asked for, clamped to the area and to
// the page table of the address.
KERNEL_TEST_ON(AreaBoard, FileFaults, FaultAroundWindow) {
  mm_struct* m = space();
  filp* f = area_test::test_file();
  static const vm_operations_struct ops = {.fault = cache_fault, .map_pages = cache_map_pages};
  struct Case {
    unsigned long start, pages, pgoff, fault, bytes;
    long first, last;  // -1: no map_pages call
  };
  constexpr unsigned long T = 0x10400000;  // a page-table boundary
  const Case cases[] = {
      {kBase, 64, 5, kBase, 65536, 5, 20},                     // window starts at the area
      {kBase, 64, 5, kBase + 20 * P, 65536, 21, 36},           // pages 16-31 of the area
      {kBase, 8, 5, kBase + 3 * P, 65536, 5, 12},              // up to the area's end
      {T - 4 * P, 32, 0, T - P, 65536, 0, 3},                  // the table of the address ends at T
      {T - 4 * P, 32, 0, T + P, 65536, 4, 19},                 // the next table starts at T
      {kBase + 3 * P, 64, 0, kBase + 5 * P, 32768, 0, 7},      // the window clamped to the area's start
      {kBase, 64, 0, kBase + 2 * P, 4096, -1, -1},             // one page: no fault-around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << " fault " << c.fault << " bytes " << c.bytes);
    FileCache cache;
    g_cache = &cache;
    cache.mapping = f->mapping;
    for (unsigned long i = 0; i < c.pgoff + c.pages; i++) cache.add(i, static_cast<unsigned char>(i));
    vm_area_struct* v = area(m, c.start, c.start + c.pages * P, kPrivate, &ops, c.pgoff);
    v->file = f;
    ASSERT_EQ(fault_around_bytes_set(nullptr, c.bytes), 0);
    int r = handle_mm_fault(v, c.fault, 0);
    if (c.first < 0) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(cache.around.empty());
      EXPECT_EQ(cache.faults, 1);
    } else {
      EXPECT_EQ(r, FR_DONE) << "the faulting page came with its neighbours";
      EXPECT_EQ(cache.faults, 0);
      ASSERT_EQ(cache.around.size(), 1u);
      EXPECT_EQ(cache.around[0].first, static_cast<unsigned long>(c.first));
      EXPECT_EQ(cache.around[0].second, static_cast<unsigned long>(c.last));
      // Each page sits at its own address; nothing outside the window is mapped.
      for (unsigned long a = c.start; a < c.start + c.pages * P; a += P) {
        unsigned long index = c.pgoff + (a - c.start) / P;
        bool in = index >= static_cast<unsigned long>(c.first) && index <= static_cast<unsigned long>(c.last);
        pte_t e = entry(m, a);
        EXPECT_EQ(pte_none(e), !in) << std::hex << a;
        if (in) EXPECT_EQ(page_of(m, a), cache.pages[index]) << std::hex << a;
      }
    }
    // The next case starts from an empty space.
    area_test::new_mm();
    m = space();
  }
  ASSERT_EQ(fault_around_bytes_set(nullptr, 65536), 0);
  g_cache = nullptr;
}

// The size setting: powers of two from one page to 1024 pages; the debug file shows it.
KERNEL_TEST_ON(AreaBoard, FileFaults, FaultAroundBytes) {
  const struct {
    u64 set;
    int ret;
    unsigned long now;
  } cases[] = {{5000, 0, 4096},          {12288, 0, 8192},       {4198400, -EINVAL, 8192},
               {4198399, 0, 4194304},    {0, 0, 4096},           {65536, 0, 65536},
               {1ull << 40, -EINVAL, 65536}};
  for (const auto& c : cases) {
    EXPECT_EQ(fault_around_bytes_set(nullptr, c.set), c.ret) << c.set;
    u64 v = 0;
    EXPECT_EQ(fault_around_bytes_get(nullptr, &v), 0);
    EXPECT_EQ(v, c.now) << c.set;
  }
  ASSERT_EQ(fault_around_debugfs(), 0);
  dentry* d = debugfs_lookup("fault_around_bytes", nullptr);
  ASSERT_NE(d, nullptr);
  char buf[32];
  ASSERT_GT(debugfs_attr_read(d, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "65536\n");
}

// Both processors fault the same untouched page at once, both writing (one page is
// installed, the other processor's goes back) or both reading (the zero page): the
// counts say one page per written address.
TEST(AnonFaults, BothCpusFaultOnePage) {
  AreaBoard board;
  krevo_test::KernelEnv& env = board.env();
  vm_area_struct* v = nullptr;
  mm_struct* m = nullptr;
  int zero_refs = 0;
  env.run([&] {
    colour_zero_pages();
    m = space();
    v = area(m, kBase, kBase + 64 * P, kPrivate);
    ASSERT_EQ(anon_vma_prepare(v), 0);
    zero_refs = page_count(virt_to_page(reinterpret_cast<void*>(empty_zero_page)));
    krevo_test::smp_board_setup();
  });
  for (unsigned long i = 0; i < 64; i++) {
    std::atomic<int> go{0};
    int r0 = -1, r1 = -1;
    const unsigned long addr = kBase + i * P;
    const unsigned flags = (i & 1) ? 0 : FLT_WRITE;
    auto fault = [&](int* r) {
      go++;
      while (go.load() < 2) {
      }
      *r = handle_mm_fault(v, addr + 4, flags);
    };
    // The later fault may flush the other processor's TLB entry: both serve IPIs.
    krevo_test::run_both_serving(env, [&] { fault(&r0); }, [&] { fault(&r1); });
    ASSERT_EQ(r0, 0) << i;
    ASSERT_EQ(r1, 0) << i;
  }
  // Each processor's add vector holds references of its own until drained.
  krevo_test::run_both_serving(env, [] { lru_add_drain(); }, [] { lru_add_drain(); });
  env.run([&] {
    for (unsigned long i = 0; i < 64; i++) {
      pte_t e = entry(m, kBase + i * P);
      if (i & 1) {
        EXPECT_TRUE(is_zero_pfn(pte_pfn(e))) << i;
        continue;
      }
      ASSERT_FALSE(is_zero_pfn(pte_pfn(e))) << i;
      EXPECT_EQ(page_mapcount(page_of(m, kBase + i * P)), 1) << i;
      EXPECT_EQ(page_count(page_of(m, kBase + i * P)), 1) << i;
    }
    EXPECT_EQ(rss(m, MM_ANONPAGES), 32);
    EXPECT_EQ(page_count(virt_to_page(reinterpret_cast<void*>(empty_zero_page))), zero_refs);
    krevo_test::smp_board_teardown();
  });
}

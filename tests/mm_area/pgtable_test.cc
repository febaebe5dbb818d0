// Page-table entries and the walker: table allocation and its race, the set-entry and
// clear operations with the global pair rule and the cache hook, the normal-page rule for
// raw, mixed and zero frames, the rate-limited bad-entry reports, the walker's hole and
// area-test rules, and the single-entry changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "area_board.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/vmstat.h>
#include "asm/cacheflush.h"
#include "asm/kmap_coherent.h"
#include "asm/pgtable.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::entry_of;
using area_test::give_directory;
using area_test::kBase;

namespace {

constexpr unsigned long P = PAGE_SIZE;


// Page tables counted in every zone, per-processor parts included.
unsigned long pagetables() {
  unsigned long n = 0;
  for (zone& z : contig_page_data.node_zones) n += zone_page_state_snapshot(&z, NR_PAGETABLE);
  return n;
}

// Two processors allocate the table of one empty slot: one table is installed, the other
// freed, and the count of page tables ends one higher.
TEST(PageTables, RaceForOneSlotInstallsOneTable) {
  AreaBoard board;
  krevo_test::KernelEnv& env = board.env();
  mm_struct* m = nullptr;
  unsigned long before = 0;
  env.run([&] {
    m = area_test::make_mm();
    give_directory(m);
    before = pagetables();
  });
  pgd_t* slot = &m->pgd[kBase >> PGDIR_SHIFT];
  std::atomic<int> ready{0};
  auto alloc = [&] {
    ready++;
    while (ready.load() < 2) {
    }
    EXPECT_EQ(__pte_alloc(m, slot, kBase), 0);
  };
  env.run_both(alloc, alloc);
  env.run([&] {
    EXPECT_FALSE(pgd_none(slot));
    EXPECT_EQ(atomic_read(&m->nr_ptes), 1);
    EXPECT_EQ(pagetables(), before + 1);
    EXPECT_EQ(__pte_alloc(m, slot, kBase), 0) << "a filled slot: the new table goes back";
    EXPECT_EQ(pagetables(), before + 1);
  });
}

KERNEL_TEST_ON(AreaBoard, PageTables, SetAndClearEntries) {
  mm_struct* m = area_test::mm();
  give_directory(m);
  pte_t* e = entry_of(m, kBase);
  ASSERT_NE(e, nullptr);
  pte_t* buddy = ptep_buddy(e);
  // A global entry gives its empty pair the global bit; a non-empty pair keeps its value.
  set_pte_at(m, kBase, e, pte_t{_PAGE_GLOBAL | _PAGE_VALID});
  EXPECT_EQ(buddy->pte, _PAGE_GLOBAL);
  EXPECT_TRUE(pte_none(*buddy));
  buddy->pte = 0x5000 | _PAGE_PRESENT;
  set_pte_at(m, kBase, e, pte_t{_PAGE_GLOBAL | _PAGE_VALID});
  EXPECT_EQ(buddy->pte, 0x5000u | _PAGE_PRESENT);
  // Clearing keeps the global bit while the pair has it.
  buddy->pte = _PAGE_GLOBAL;
  EXPECT_EQ(ptep_get_and_clear(m, kBase, e).pte, _PAGE_GLOBAL | _PAGE_VALID);
  EXPECT_EQ(e->pte, _PAGE_GLOBAL);
  buddy->pte = 0;
  e->pte = 0x7000 | _PAGE_PRESENT;
  EXPECT_EQ(ptep_get_and_clear(m, kBase, e).pte, 0x7000u | _PAGE_PRESENT);
  EXPECT_EQ(e->pte, 0u);

  // A present entry for a new frame settles the data cache first (the page's dirty mark
  // goes); a new value for the same frame does not.
  page* pg = alloc_page(GFP_KERNEL);
  pte_t mapped = pfn_pte(page_to_pfn(pg), _PAGE_PRESENT | _PAGE_NO_EXEC);
  SetPageDcacheDirty(pg);
  set_pte_at(m, kBase, e, mapped);
  EXPECT_FALSE(Page_dcache_dirty(pg));
  SetPageDcacheDirty(pg);
  set_pte_at(m, kBase, e, pte_mkyoung(mapped));
  EXPECT_TRUE(Page_dcache_dirty(pg)) << "the same frame";
  set_pte_at(m, kBase, e, pte_t{0});
  __free_page(pg);

  // The entry operations.
  pte_t p{_PAGE_PRESENT};
  EXPECT_EQ(pte_mkyoung(pte_t{_PAGE_PRESENT | _PAGE_NO_READ}).pte, _PAGE_PRESENT | _PAGE_NO_READ | _PAGE_ACCESSED);
  EXPECT_EQ(pte_mkdirty(p).pte, _PAGE_PRESENT | _PAGE_MODIFIED) << "not writable: no hardware dirty";
  EXPECT_EQ(pte_mkwrite(p).pte, _PAGE_PRESENT | _PAGE_WRITE);
}

KERNEL_TEST_ON(AreaBoard, PageTables, NormalPageRule) {
  mm_struct* m = area_test::mm();
  give_directory(m);
  page* zero = alloc_pages(GFP_KERNEL, 2);
  unsigned long saved_zero = empty_zero_page, saved_mask = zero_page_mask;
  empty_zero_page = reinterpret_cast<unsigned long>(page_address(zero));
  zero_page_mask = 3 * P;
  ASSERT_EQ(init_zero_pfn(), 0);
  EXPECT_EQ(zero_pfn, page_to_pfn(zero));
  page* pg = alloc_page(GFP_KERNEL);
  unsigned long pfn = page_to_pfn(pg);

  vm_area_struct* plain = add_area(m, kBase, kBase + 4 * P);
  vm_area_struct* raw = add_area(m, kBase + 4 * P, kBase + 8 * P);
  vm_area_struct* mixed = add_area(m, kBase + 8 * P, kBase + 12 * P);
  ASSERT_TRUE(plain && raw && mixed);
  raw->flags = VM_READ | VM_WRITE | VM_PFNMAP | VM_MAYWRITE;  // private: copy-on-write
  raw->page_offset = 0x1000;  // the first frame of the raw range
  mixed->flags = VM_READ | VM_MIXEDMAP;
  struct {
    const char* what;
    vm_area_struct* vma;
    unsigned long addr, pfn;
    page* want;
  } const cases[] = {
      {"an ordinary page", plain, kBase, pfn, pg},
      {"each zero frame", plain, kBase, zero_pfn, nullptr},
      {"the last zero frame", plain, kBase, zero_pfn + 3, nullptr},
      {"a raw area's linear frame", raw, kBase + 5 * P, 0x1001, nullptr},
      {"a private copy in a copy-on-write raw area", raw, kBase + 5 * P, pfn, pg},
      {"a mixed area's frame with a page record", mixed, kBase + 8 * P, pfn, pg},
      {"a mixed area's frame without one", mixed, kBase + 8 * P, 0x7FFFFF, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_normal_page(c.vma, c.addr, pfn_pte(c.pfn, _PAGE_PRESENT)), c.want) << c.what;
  raw->flags |= VM_SHARED;
  EXPECT_EQ(vm_normal_page(raw, kBase + 5 * P, pfn_pte(pfn, _PAGE_PRESENT)), nullptr) << "a shared raw area";
  // A frame past the last page record is reported and has no page.
  LogCapture log;
  EXPECT_EQ(vm_normal_page(plain, kBase, pfn_pte(highest_memmap_pfn + 1, _PAGE_PRESENT)), nullptr);
  EXPECT_NE(log.text().find("BUG: Bad page map in process"), std::string::npos);
  EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  __free_page(pg);
  __free_pages(zero, 2);
  empty_zero_page = saved_zero;
  zero_page_mask = saved_mask;
}

KERNEL_TEST_ON(AreaBoard, PageTables, BadEntryReportsSixtyAMinute) {
  mm_struct* m = area_test::mm();
  give_directory(m);
  vm_area_struct* v = add_area(m, kBase, kBase + P);
  LogCapture log;
  auto reports = [&] {
    std::string t = log.text();
    size_t n = 0;
    for (size_t at = t.find("Bad page map in process"); at != std::string::npos; at = t.find("Bad page map in process", at + 1)) n++;
    return n;
  };
  auto report = [&] { print_bad_pte(v, kBase, pte_t{0x12345001}, nullptr); };
  // The counters are the kernel's own: first run into the limit, whatever came before.
  for (int i = 0; i <= 60; i++) {
    size_t n = reports();
    report();
    if (reports() == n) break;
  }
  log.clear();
  report();
  EXPECT_EQ(reports(), 0u) << "suppressed";
  // After the minute: the count of suppressed reports, then a new burst of 60.
  jiffies_64 += 60 * HZ + 1;
  log.clear();
  for (int i = 0; i < 61; i++) report();
  std::string t = log.text();
  EXPECT_EQ(t.find("BUG: Bad page map: "), 0u) << "the count comes first";
  EXPECT_NE(t.find(" messages suppressed\n"), std::string::npos);
  EXPECT_EQ(reports(), 60u) << "the 61st within the minute is left out";
  std::string first = std::string("BUG: Bad page map in process ") + current->comm + "  pte:12345001 pmd:";
  EXPECT_NE(t.find(first), std::string::npos) << t.substr(0, 300);
  EXPECT_NE(t.find("addr:10000000 vm_flags:00000003 anon_vma:"), std::string::npos);
  EXPECT_NE(t.find("index:10000\n"), std::string::npos);
  EXPECT_NE(t.find("file:"), std::string::npos);
  EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  jiffies_64 += 60 * HZ + 1;
  log.clear();
  report();
  t = log.text();
  EXPECT_EQ(t.find("BUG: Bad page map: 1 messages suppressed\n"), 0u) << t.substr(0, 200);
  EXPECT_EQ(reports(), 1u);
}

// --- The walker --------------------------------------------------------------------------------

struct Visit {
  char kind;  // t table, e entry, h hole, a area test
  unsigned long start, end;
  bool operator==(const Visit&) const = default;
};
std::vector<Visit>* visits;

int on_table(pgd_t*, unsigned long a, unsigned long n, mm_walk*) {
  visits->push_back({'t', a, n});
  return 0;
}
int on_entry(pte_t*, unsigned long a, unsigned long n, mm_walk*) {
  visits->push_back({'e', a, n});
  return 0;
}
int on_hole(unsigned long a, unsigned long n, mm_walk*) {
  visits->push_back({'h', a, n});
  return 0;
}
int skip_writable(unsigned long a, unsigned long n, mm_walk* w) {
  visits->push_back({'a', a, n});
  return (w->walk_area->flags & VM_WRITE) ? 1 : 0;
}

KERNEL_TEST_ON(AreaBoard, Walker, HolesAreasAndTests) {
  mm_struct* m = area_test::mm();
  give_directory(m);
  // [kBase + 2, + 4) with a page table, [+ 6, + 7) read-only, [+ 8, + 9) raw frames.
  vm_area_struct* a = add_area(m, kBase + 2 * P, kBase + 4 * P);
  vm_area_struct* b = add_area(m, kBase + 6 * P, kBase + 7 * P, VM_READ);
  vm_area_struct* raw = add_area(m, kBase + 8 * P, kBase + 9 * P, VM_READ);
  ASSERT_TRUE(a && b && raw);
  raw->flags |= VM_PFNMAP;
  ASSERT_NE(entry_of(m, kBase), nullptr);
  std::vector<Visit> v;
  visits = &v;
  auto pg = [](unsigned long n) { return kBase + n * P; };
  mm_walk w{};
  w.walk_space = m;
  EXPECT_EQ(walk_page_range(pg(1), pg(1), &w), -EINVAL);
  mm_walk nospace{};
  EXPECT_EQ(walk_page_range(pg(1), pg(2), &nospace), -EINVAL);
  EXPECT_EQ(walk_page_vma(a, &nospace), -EINVAL);

  // Entries and holes: a gap, then the area's entries, and so on; the raw area is a hole.
  w.on_entry = on_entry;
  w.on_hole = on_hole;
  ASSERT_EQ(walk_page_range(pg(1), pg(9), &w), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'h', pg(1), pg(2)},
                                   {'e', pg(2), pg(3)},
                                   {'e', pg(3), pg(4)},
                                   {'h', pg(4), pg(6)},
                                   {'e', pg(6), pg(7)},
                                   {'h', pg(7), pg(8)},
                                   {'h', pg(8), pg(9)}}));
  // Without a hole callback a gap produces nothing.
  v.clear();
  w.on_hole = nullptr;
  ASSERT_EQ(walk_page_range(pg(1), pg(5), &w), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'e', pg(2), pg(3)}, {'e', pg(3), pg(4)}}));
  // Only a hole callback: nothing but the raw area's hole.
  v.clear();
  mm_walk holes{};
  holes.walk_space = m;
  holes.on_hole = on_hole;
  ASSERT_EQ(walk_page_range(pg(0), pg(10), &holes), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'h', pg(8), pg(9)}}));
  // An area test that skips writable areas; the walk goes on and returns 0.
  v.clear();
  w.on_area = skip_writable;
  w.on_table = on_table;
  ASSERT_EQ(walk_page_range(pg(2), pg(7), &w), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'a', pg(2), pg(4)}, {'a', pg(6), pg(7)}, {'t', pg(6), pg(7)}, {'e', pg(6), pg(7)}}));
  v.clear();
  ASSERT_EQ(walk_page_vma(b, &w), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'a', pg(6), pg(7)}, {'t', pg(6), pg(7)}, {'e', pg(6), pg(7)}}));
  // A callback's error ends the walk.
  w.on_area = nullptr;
  w.on_entry = [](pte_t*, unsigned long, unsigned long, mm_walk*) { return -5; };
  EXPECT_EQ(walk_page_range(pg(0), pg(9), &w), -5);
  // A table-less slot is a hole.
  v.clear();
  mm_walk far{};
  far.walk_space = m;
  far.on_entry = on_entry;
  far.on_hole = on_hole;
  vm_area_struct* high = add_area(m, 0x20000000, 0x20001000);
  ASSERT_NE(high, nullptr);
  ASSERT_EQ(walk_page_vma(high, &far), 0);
  EXPECT_EQ(v, (std::vector<Visit>{{'h', 0x20000000, 0x20001000}}));
}

KERNEL_TEST_ON(AreaBoard, Walker, SingleEntryChangesAndBadSlots) {
  mm_struct* m = area_test::mm();
  give_directory(m);
  vm_area_struct* a = add_area(m, kBase, kBase + P);
  pte_t* e = entry_of(m, kBase);
  e->pte = 0x9000 | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;
  EXPECT_EQ(ptep_set_access_flags(a, kBase, e, *e, 0), 0) << "the same value";
  EXPECT_EQ(ptep_set_access_flags(a, kBase, e, pte_t{e->pte | _PAGE_MODIFIED}, 1), 1);
  EXPECT_EQ(ptep_clear_flush_young(a, kBase, e), 1);
  EXPECT_EQ(e->pte, 0x9000u | _PAGE_PRESENT | _PAGE_MODIFIED);
  EXPECT_EQ(ptep_clear_flush_young(a, kBase, e), 0);
  EXPECT_EQ(ptep_clear_flush(a, kBase, e).pte, 0x9000u | _PAGE_PRESENT | _PAGE_MODIFIED);
  EXPECT_TRUE(pte_none(*e));

  LogCapture log;
  pgd_t bad{reinterpret_cast<pte_t*>(0x80001234)};
  pgd_clear_bad(&bad);
  pud_clear_bad(&bad);
  EXPECT_EQ(bad.table, reinterpret_cast<pte_t*>(0x80001234));
  pmd_clear_bad(&bad);
  EXPECT_TRUE(pgd_none(&bad));
  EXPECT_EQ(log.text(), "mm/pgtable-generic.cc:21: bad pgd 80001234.\nmm/pgtable-generic.cc:27: bad pgd 80001234.\n"
                        "mm/pgtable-generic.cc:33: bad pgd 80001234.\n");
}

}  // namespace

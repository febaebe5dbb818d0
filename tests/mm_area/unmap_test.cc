// The page-table side of fork and unmapping: the copy of an area's entries, the batched
// removal that releases pages only after the TLB flush, the freeing of page tables no
// area needs; and on top of them munmap, the break, teardown, fixed mappings over
// existing areas, stack growth and special mappings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "area_board.h"
#include "page_support.h"
#include <krevo/errno.h>
#include <krevo/mm_fault.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mmu_gather.h>
#include <krevo/percpu_counter.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/task.h>
#include "asm/pgtable.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::check;
using area_test::entry_of;
using area_test::entry;
using area_test::kBase;
using area_test::kWritten;
using area_test::map_new;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
int rss(mm_struct* m, int counter = MM_ANONPAGES) { return atomic_read(&m->rss_stat[counter]); }

// The child's copy of an area, as fork makes it before copying the entries.
vm_area_struct* child_area(mm_struct* child, vm_area_struct* parent) {
  vm_area_struct* c = add_area(child, parent->start, parent->end, parent->flags);
  c->page_offset = parent->page_offset;
  c->file = parent->file ? get_file(parent->file) : nullptr;
  if (parent->anon_root) EXPECT_EQ(anon_vma_fork(c, parent), 0);
  return c;
}

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

// --- Fork ------------------------------------------------------------------------------------

// A private writable area: both sides lose write and dirty, the map count is 2 and the
// child's entry is old; a shared area's child entry is clean and keeps write; an
// untouched private file area gives the child no entries at all.
KERNEL_TEST_ON(AreaBoard, ForkCopy, EntriesOfEachKindOfArea) {
  mm_struct* parent = area_test::mm();
  vm_area_struct* priv = add_area(parent, kBase, kBase + 4 * P, RW);
  page* a = map_new(priv, kBase);
  page* b = map_new(priv, kBase + 3 * P);
  vm_area_struct* shared = add_area(parent, kBase + 8 * P, kBase + 10 * P, RW | VM_SHARED | VM_MAYSHARE);
  page* s = map_new(shared, kBase + 8 * P);
  // A read-only private area whose page came from its file: no anonymous root.
  vm_area_struct* file = add_area(parent, kBase + 16 * P, kBase + 18 * P, VM_READ | VM_MAYREAD);
  page* fp = alloc_page(GFP_KERNEL);
  set_pte_at(parent, kBase + 16 * P, entry_of(parent, kBase + 16 * P),
             pfn_pte(page_to_pfn(fp), _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID));
  page_add_file_rmap(fp, false);
  atomic_inc(&parent->rss_stat[MM_FILEPAGES]);

  mm_struct* child = area_test::make_mm();
  for (vm_area_struct* v : {priv, shared, file}) ASSERT_EQ(copy_page_range(child, parent, child_area(child, v)), 0);

  for (unsigned long addr : {kBase, kBase + 3 * P}) {
    SCOPED_TRACE(addr);
    u32 pe = entry(parent, addr), ce = entry(child, addr);
    EXPECT_EQ(pe & (_PAGE_WRITE | _PAGE_DIRTY), 0u);
    EXPECT_EQ(ce & (_PAGE_WRITE | _PAGE_DIRTY), 0u);
    EXPECT_EQ(ce & (_PAGE_ACCESSED | _PAGE_VALID), 0u) << "the child's entry is old";
    EXPECT_EQ(pte_pfn({ce}), pte_pfn({pe}));
    EXPECT_NE(pe & _PAGE_MODIFIED, 0u) << "the parent's page stays modified";
  }
  EXPECT_EQ(entry(child, kBase + P), 0u);
  for (page* pg : {a, b}) {
    EXPECT_EQ(page_mapcount(pg), 2);
    EXPECT_EQ(page_count(pg), 3);
  }
  u32 se = entry(child, kBase + 8 * P);
  EXPECT_EQ(se & (_PAGE_MODIFIED | _PAGE_DIRTY), 0u) << "a shared page starts clean in the child";
  EXPECT_NE(se & _PAGE_WRITE, 0u);
  EXPECT_EQ(entry(parent, kBase + 8 * P), pfn_pte(page_to_pfn(s), kWritten).pte) << "the parent's shared entry is kept";
  EXPECT_EQ(page_mapcount(s), 2);
  EXPECT_EQ(entry(child, kBase + 16 * P), 0u) << "no entry of the file area";
  EXPECT_EQ(page_mapcount(fp), 1);
  EXPECT_EQ(rss(child, MM_FILEPAGES), 0);
  EXPECT_EQ(rss(child), 3);
  EXPECT_EQ(rss(parent), 3);

  // Tearing the child down takes its map counts and references back.
  exit_mmap(child);
  EXPECT_EQ(rss(child), 0);
  EXPECT_EQ(atomic_read(&child->nr_ptes), 0);
  for (page* pg : {a, b, s}) {
    EXPECT_EQ(page_mapcount(pg), 1);
    EXPECT_EQ(page_count(pg), 2);
    put_page(pg);
  }
}

// The copy of a whole address space: every area but the do-not-copy ones, their
// entries copied as above, the locked flags dropped, the charge of accounted areas taken
// again, and the parent's entries write-protected.
KERNEL_TEST_ON(AreaBoard, ForkCopy, DupMm) {
  mm_struct* parent = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  unsigned long a = vm_mmap(nullptr, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  ASSERT_EQ(a, kBase);
  vm_area_struct* v = find_vma(parent, a);
  v->flags |= VM_LOCKED;
  page* pg = map_new(v, a + P);
  vm_area_struct* skip = add_area(parent, kBase + 16 * P, kBase + 18 * P, RW | VM_DONTCOPY);
  vm_stat_account(parent, skip->flags, 2);
  s64 base = committed();
  mm_struct* child = dup_mm(current);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(committed() - base, 4) << "the accounted area is charged again";
  EXPECT_EQ(child->map_count, 1);
  EXPECT_EQ(child->total_vm, 4u) << "the do-not-copy area's pages are not counted";
  vm_area_struct* c = child->mmap;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->start, a);
  EXPECT_EQ(c->end, a + 4 * P);
  EXPECT_EQ(c->owner, child);
  EXPECT_FALSE(c->flags & VM_LOCKED);
  EXPECT_NE(c->anon_root, nullptr);
  EXPECT_NE(c->anon_root, v->anon_root);
  EXPECT_EQ(c->anon_root->parent, v->anon_root);
  EXPECT_EQ(entry(child, a + P) & (_PAGE_WRITE | _PAGE_ACCESSED), 0u);
  EXPECT_EQ(entry(parent, a + P) & _PAGE_WRITE, 0u);
  EXPECT_EQ(pte_pfn({entry(child, a + P)}), page_to_pfn(pg));
  EXPECT_EQ(page_mapcount(pg), 2);
  EXPECT_EQ(rss(child), 1);
  EXPECT_EQ(atomic_read(&child->mm_users), 1);
  EXPECT_EQ(child->pgd[0x37F].table, init_mm.pgd[0x37F].table) << "the kernel half is the kernel's";
  EXPECT_TRUE(pgd_none(&child->pgd[0x1FF]));
  EXPECT_EQ(check(child), "");
  exit_mmap(child);
  EXPECT_EQ(page_mapcount(pg), 1);
  EXPECT_EQ(committed(), base);
  put_page(pg);
  v->flags &= ~VM_LOCKED;
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// --- The gather ------------------------------------------------------------------------------

// 8 + 9 x 1021 pages fit before the gather asks for a flush; none is released before it.
KERNEL_TEST_ON(AreaBoard, Gather, BatchesUntilTheFlush) {
  constexpr unsigned kFit = MMU_GATHER_BUNDLE + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH;
  static_assert(kFit == 9197);
  std::vector<page*> pages;
  for (unsigned i = 0; i < kFit + 1; i++) {
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    get_page(pg);  // the test's own reference, to watch the gather's go
    pages.push_back(pg);
  }
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, area_test::mm(), kBase, kBase + P);
  unsigned asked = 0;
  for (unsigned i = 0; i < kFit; i++) {
    if (__tlb_remove_page_size(&tlb, pages[i], P)) {
      asked = i + 1;
      break;
    }
  }
  EXPECT_EQ(asked, kFit) << "the flush is asked for when the last batch fills";
  EXPECT_EQ(tlb.batch_count, MAX_GATHER_BATCH_COUNT);
  for (unsigned i = 0; i < kFit; i++) ASSERT_EQ(page_count(pages[i]), 2) << i;
  tlb_flush_mmu(&tlb);
  for (unsigned i = 0; i < kFit; i++) ASSERT_EQ(page_count(pages[i]), 1) << i;
  EXPECT_FALSE(__tlb_remove_page_size(&tlb, pages[kFit], P)) << "the batches are reused";
  EXPECT_EQ(tlb.batch_count, MAX_GATHER_BATCH_COUNT);
  tlb_finish_mmu(&tlb, kBase, kBase + P);
  EXPECT_EQ(page_count(pages[kFit]), 1);
  EXPECT_EQ(tlb.local.next, nullptr);
  for (page* pg : pages) put_page(pg);
}

// Unmapping more pages than one flush holds flushes in the middle and goes on.
KERNEL_TEST_ON(AreaBoard, Gather, UnmapPastOneFlush) {
  mm_struct* m = area_test::mm();
  constexpr unsigned long kPages = 9300;
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  unsigned long a = vm_mmap(nullptr, 0, kPages * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  ASSERT_EQ(a, kBase);
  vm_area_struct* v = find_vma(m, a);
  std::vector<page*> pages;
  for (unsigned long i = 0; i < kPages; i++) pages.push_back(map_new(v, a + i * P));
  ASSERT_EQ(rss(m), static_cast<int>(kPages));
  EXPECT_EQ(vm_munmap(a, kPages * P), 0);
  EXPECT_EQ(rss(m), 0);
  EXPECT_EQ(m->map_count, 0);
  EXPECT_EQ(atomic_read(&m->nr_ptes), 0);
  for (page* pg : pages) {
    ASSERT_EQ(page_count(pg), 1);
    ASSERT_EQ(page_mapcount(pg), 0);
    put_page(pg);
  }
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// A filter: only pages of the given file go (private copies stay), and with keep_dirty a
// dirty file page keeps its entry, map count and reference; swap entries stay unless
// asked for.
KERNEL_TEST_ON(AreaBoard, Gather, FilteredRemoval) {
  mm_struct* m = area_test::mm();
  filp* f = area_test::test_file(FM_READ | FM_WRITE);
  vm_area_struct* v = add_area(m, kBase, kBase + 8 * P, RW);
  auto file_page = [&](unsigned long addr, bool dirty) {
    page* pg = alloc_page(GFP_KERNEL);
    pg->mapping = f->mapping;
    u32 bits = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID | (dirty ? _PAGE_MODIFIED : 0);
    set_pte_at(m, addr, entry_of(m, addr), pfn_pte(page_to_pfn(pg), bits));
    get_page(pg);
    page_add_file_rmap(pg, false);
    atomic_inc(&m->rss_stat[MM_FILEPAGES]);
    return pg;
  };
  page* clean = file_page(kBase, false);
  page* dirty = file_page(kBase + P, true);
  page* copy = map_new(v, kBase + 2 * P);
  entry_of(m, kBase + 3 * P)->pte = 0xA300;  // a swap entry
  const u32 dirty_entry = entry(m, kBase + P);

  unmap_filter keep{};
  keep.only_mapping = f->mapping;
  keep.keep_dirty = true;
  zap_page_range_single(v, kBase, 8 * P, &keep);
  EXPECT_EQ(entry(m, kBase), 0u);
  EXPECT_EQ(page_mapcount(clean), 0);
  EXPECT_EQ(page_count(clean), 1);
  EXPECT_EQ(entry(m, kBase + P), dirty_entry) << "the dirty page stays as it was";
  EXPECT_EQ(page_mapcount(dirty), 1);
  EXPECT_EQ(page_count(dirty), 2);
  EXPECT_FALSE(PageDirty(dirty));
  EXPECT_NE(entry(m, kBase + 2 * P), 0u) << "a private copy stays";
  EXPECT_EQ(page_mapcount(copy), 1);
  EXPECT_EQ(entry(m, kBase + 3 * P), 0xA300u);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 1);

  // Without keep_dirty the dirty page goes, marked dirty; dropping swap clears the entry.
  unmap_filter all{};
  all.drop_swap = true;
  zap_page_range_single(v, kBase, 8 * P, &all);
  EXPECT_EQ(entry(m, kBase + P), 0u);
  EXPECT_TRUE(PageDirty(dirty));
  EXPECT_EQ(page_count(dirty), 1);
  EXPECT_EQ(entry(m, kBase + 2 * P), 0u);
  EXPECT_EQ(entry(m, kBase + 3 * P), 0u);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 0);
  EXPECT_EQ(rss(m, MM_SWAPENTS), -1) << "the swap entry was never counted here";
  atomic_set(&m->rss_stat[MM_SWAPENTS], 0);
  for (page* pg : {clean, dirty}) {
    pg->mapping = nullptr;
    ClearPageDirty(pg);
    put_page(pg);
  }
  put_page(copy);
  fput(f);
}

// --- Page tables -----------------------------------------------------------------------------

// A table shared with a neighbour stays until its last area goes; a table of its own goes
// with the area.
KERNEL_TEST_ON(AreaBoard, FreePgtables, OnlyTablesNoNeighbourNeeds) {
  mm_struct* m = area_test::mm();
  constexpr unsigned long S = PGDIR_SIZE;
  unsigned long base = kBase;  // slot-aligned
  ASSERT_EQ(base % S, 0u);
  vm_area_struct* lo = add_area(m, base, base + 2 * P, RW);
  vm_area_struct* hi = add_area(m, base + 8 * P, base + 10 * P, RW);
  vm_area_struct* far = add_area(m, base + 2 * S, base + 2 * S + P, RW);
  put_page(map_new(lo, base));
  put_page(map_new(hi, base + 8 * P));
  put_page(map_new(far, base + 2 * S));
  ASSERT_EQ(atomic_read(&m->nr_ptes), 2);

  EXPECT_EQ(do_munmap(m, base + 8 * P, 2 * P), 0);
  EXPECT_FALSE(pgd_none(pgd_offset(m, base))) << "lo still needs the table";
  EXPECT_EQ(entry(m, base + 8 * P), 0u);
  EXPECT_EQ(atomic_read(&m->nr_ptes), 2);
  EXPECT_EQ(do_munmap(m, base + 2 * S, P), 0);
  EXPECT_TRUE(pgd_none(pgd_offset(m, base + 2 * S)));
  EXPECT_EQ(atomic_read(&m->nr_ptes), 1);
  EXPECT_EQ(do_munmap(m, base, 2 * P), 0);
  EXPECT_TRUE(pgd_none(pgd_offset(m, base)));
  EXPECT_EQ(atomic_read(&m->nr_ptes), 0);
  EXPECT_EQ(rss(m), 0);
  EXPECT_EQ(check(m), "");
}

// --- munmap ----------------------------------------------------------------------------------

// Bad ranges give their errors and change nothing; a hole is no error.
KERNEL_TEST_ON(AreaBoard, Munmap, BadRangesChangeNothing) {
  mm_struct* m = area_test::mm();
  add_area(m, kBase, kBase + 4 * P, RW);
  struct Case {
    const char* what;
    unsigned long start, len;
    long want;
  } const cases[] = {
      {"unaligned", kBase + 1, P, -EINVAL},
      {"a length of 0", kBase, 0, -EINVAL},
      {"past user space", TASK_SIZE, P, -EINVAL},
      {"wrapping", kBase, 0xFFFFF000ul, -EINVAL},
      {"ending past user space", TASK_SIZE - P, 2 * P, -EINVAL},
      {"a hole", kBase + 8 * P, 2 * P, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_munmap(c.start, c.len), c.want);
    EXPECT_EQ(m->map_count, 1);
    EXPECT_EQ(m->mmap->start, kBase);
    EXPECT_EQ(m->mmap->end, kBase + 4 * P);
  }
}

// A hole in the middle needs one more area than the limit allows; the head and tail do not.
KERNEL_TEST_ON(AreaBoard, Munmap, SplitsAndTheAreaLimit) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  s64 base = committed();
  unsigned long a = vm_mmap(nullptr, 0, 8 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  ASSERT_EQ(a, kBase);
  EXPECT_EQ(committed() - base, 8);
  sysctl_max_map_count = 1;
  EXPECT_EQ(do_munmap(m, a + 2 * P, P), -ENOMEM);
  EXPECT_EQ(m->map_count, 1);
  EXPECT_EQ(m->mmap->end, a + 8 * P);
  EXPECT_EQ(do_munmap(m, a, P), 0) << "the head";
  EXPECT_EQ(do_munmap(m, a + 7 * P, P), 0) << "the tail";
  EXPECT_EQ(m->map_count, 1);
  sysctl_max_map_count = 65530;
  EXPECT_EQ(do_munmap(m, a + 3 * P, 2 * P), 0);
  EXPECT_EQ(m->map_count, 2);
  EXPECT_EQ(m->mmap->start, a + P);
  EXPECT_EQ(m->mmap->end, a + 3 * P);
  EXPECT_EQ(m->mmap->next->start, a + 5 * P);
  EXPECT_EQ(m->mmap->next->end, a + 7 * P);
  EXPECT_EQ(m->total_vm, 4u);
  EXPECT_EQ(committed() - base, 4) << "the charge of the unmapped pages went back";
  // One call over both pieces and the hole between them.
  EXPECT_EQ(do_munmap(m, a, 8 * P), 0);
  EXPECT_EQ(m->map_count, 0);
  EXPECT_EQ(committed(), base);
  EXPECT_EQ(check(m), "");
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// A fixed mapping replaces the areas it covers; the address-space limit counts the pages
// it replaces once.
KERNEL_TEST_ON(AreaBoard, Munmap, FixedMappingReplacesAreas) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  constexpr unsigned long A = MAP_PRIVATE | MAP_ANONYMOUS;
  ASSERT_EQ(vm_mmap(nullptr, kBase, 2 * P, PROT_READ, A | MAP_FIXED, 0), kBase);
  ASSERT_EQ(vm_mmap(nullptr, kBase + 3 * P, 2 * P, PROT_READ | PROT_EXEC, A | MAP_FIXED, 0), kBase + 3 * P);
  page* pg = map_new(find_vma(m, kBase + P), kBase + P);
  rlimit saved = current->signal->rlim[RLIMIT_AS];
  current->signal->rlim[RLIMIT_AS].rlim_cur = 5 * P;  // four pages mapped: one more fits
  EXPECT_EQ(vm_mmap(nullptr, kBase + 5 * P, 2 * P, PROT_READ, A | MAP_FIXED, 0), static_cast<unsigned long>(-ENOMEM));
  unsigned long got = vm_mmap(nullptr, kBase + P, 4 * P, PROT_READ | PROT_WRITE, A | MAP_FIXED, 0);
  EXPECT_EQ(got, kBase + P) << "five pages, three of them replaced";
  current->signal->rlim[RLIMIT_AS] = saved;
  EXPECT_EQ(m->map_count, 2);
  vm_area_struct* v = find_vma(m, kBase + P);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->start, kBase + P);
  EXPECT_EQ(v->end, kBase + 5 * P);
  EXPECT_EQ(v->flags & VM_WRITE, VM_WRITE);
  EXPECT_EQ(m->total_vm, 5u);
  EXPECT_EQ(entry(m, kBase + P), 0u) << "the replaced page's entry is gone";
  EXPECT_EQ(page_count(pg), 1);
  put_page(pg);
  EXPECT_EQ(check(m), "");
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// --- The break -------------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Brk, MovesAndFailures) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  const unsigned long start = kBase + 0x234;
  m->start_data = kBase - 4 * P;
  m->end_data = start;
  m->start_brk = m->brk = start;
  add_area(m, kBase + 16 * P, kBase + 17 * P, RW);  // the next area up

  EXPECT_EQ(sys_brk(start - 1), start) << "below the end of the data";
  EXPECT_EQ(sys_brk(start + 100), start + 100) << "inside the last heap page: only stored";
  EXPECT_EQ(m->map_count, 1);
  unsigned long top = kBase + 4 * P + 8;
  EXPECT_EQ(sys_brk(top), top);
  vm_area_struct* heap = find_vma(m, kBase + P);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->start, kBase + P);
  EXPECT_EQ(heap->end, kBase + 5 * P);
  EXPECT_EQ(heap->flags & (VM_READ | VM_WRITE | VM_ACCOUNT), VM_READ | VM_WRITE | VM_ACCOUNT);
  page* pg = map_new(heap, kBase + 4 * P);

  // Growing to within a page of the next area fails and keeps the old break.
  EXPECT_EQ(sys_brk(kBase + 15 * P + 1), top);
  EXPECT_EQ(sys_brk(kBase + 15 * P), kBase + 15 * P) << "a page free below the next area";
  rlimit saved = current->signal->rlim[RLIMIT_DATA];
  current->signal->rlim[RLIMIT_DATA].rlim_cur = 4 * P;
  EXPECT_EQ(sys_brk(kBase + 2 * P), kBase + 15 * P) << "heap and data above the data limit";
  current->signal->rlim[RLIMIT_DATA] = saved;
  EXPECT_EQ(heap->end, kBase + 15 * P);

  // Shrinking releases whole pages above the rounded new break.
  EXPECT_EQ(sys_brk(kBase + 3 * P + 1), kBase + 3 * P + 1);
  EXPECT_EQ(heap->end, kBase + 4 * P);
  EXPECT_EQ(entry(m, kBase + 4 * P), 0u);
  EXPECT_EQ(page_count(pg), 1);
  put_page(pg);
  EXPECT_EQ(check(m), "");
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// --- Teardown --------------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, ExitMmap, FreesPagesTablesAndCharges) {
  mm_struct* m = area_test::make_mm();
  exit_mmap(m);  // no areas: nothing to do
  EXPECT_EQ(m->map_count, 0);

  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  s64 base = committed();
  vm_area_struct* a = add_area(m, kBase, kBase + 2 * P, RW | VM_ACCOUNT);  // charged as it is linked
  ASSERT_EQ(committed() - base, 2);
  vm_area_struct* b = add_area(m, 0x40000000, 0x40000000 + P, RW);
  page* pa = map_new(a, kBase + P);
  page* pb = map_new(b, 0x40000000);
  exit_mmap(m);
  EXPECT_EQ(m->mmap, nullptr);
  EXPECT_EQ(rss(m), 0);
  EXPECT_EQ(atomic_read(&m->nr_ptes), 0);
  EXPECT_TRUE(pgd_none(pgd_offset(m, kBase)));
  EXPECT_EQ(committed(), base);
  for (page* pg : {pa, pb}) {
    EXPECT_EQ(page_count(pg), 1);
    put_page(pg);
  }
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// --- Stack growth ----------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Stack, GrowthAndItsGuards) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  constexpr unsigned long G = VM_GROWSDOWN;
  vm_area_struct* below = add_area(m, kBase, kBase + P, RW);
  vm_area_struct* stack = add_area(m, kBase + 2 * P, kBase + 3 * P, RW | G);
  stack->page_offset = (kBase + 2 * P) >> PAGE_SHIFT;
  EXPECT_EQ(expand_stack(stack, kBase + P + 0x800), -ENOMEM) << "would join an area that is no stack";
  EXPECT_EQ(stack->start, kBase + 2 * P);
  below->flags |= G;
  EXPECT_EQ(expand_stack(stack, kBase + P + 0x800), 0) << "the area below is a stack itself";
  EXPECT_EQ(stack->start, kBase + P);

  // The limit counts all but one page.
  vm_area_struct* s = add_area(m, kBase + 64 * P, kBase + 65 * P, RW | G);
  s->page_offset = (kBase + 64 * P) >> PAGE_SHIFT;
  rlimit saved = current->signal->rlim[RLIMIT_STACK];
  current->signal->rlim[RLIMIT_STACK].rlim_cur = 4 * P;
  EXPECT_EQ(expand_stack(s, kBase + 60 * P), 0);
  EXPECT_EQ(s->end - s->start, 5 * P);
  EXPECT_EQ(expand_stack(s, kBase + 59 * P), -ENOMEM);
  EXPECT_EQ(s->start, kBase + 60 * P);
  current->signal->rlim[RLIMIT_STACK] = saved;
  EXPECT_EQ(expand_stack(s, kBase + 60 * P + 8), 0) << "already grown";

  // The page offset bounds the growth.
  vm_area_struct* low = add_area(m, kBase + 100 * P, kBase + 101 * P, RW | G);
  low->page_offset = 2;
  EXPECT_EQ(expand_downwards(low, kBase + 97 * P), -ENOMEM);
  EXPECT_EQ(expand_downwards(low, kBase + 98 * P), 0);
  EXPECT_EQ(low->page_offset, 0u);

  low->page_offset = 1000;
  EXPECT_EQ(find_extend_vma(m, kBase + 90 * P + 4), low) << "found by growing";
  EXPECT_EQ(low->start, kBase + 90 * P);
  EXPECT_EQ(find_extend_vma(m, kBase + 100 * P), low) << "inside";
  add_area(m, kBase + 200 * P, kBase + 201 * P, RW);
  EXPECT_EQ(find_extend_vma(m, kBase + 150 * P), nullptr) << "below an area that is no stack";
  EXPECT_EQ(check(m), "");
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// Two processors growing one stack to one address: one grows it, the other finds it grown.
TEST(Stack, TwoProcessorsGrowOneStack) {
  AreaBoard board;
  krevo_test::KernelEnv& env = board.env();
  vm_area_struct* s = nullptr;
  env.run([&] {
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    s = add_area(area_test::mm(), kBase + 64 * P, kBase + 65 * P, RW | VM_GROWSDOWN);
    s->page_offset = (kBase + 64 * P) >> PAGE_SHIFT;
    ASSERT_EQ(anon_vma_prepare(s), 0);
  });
  int r0 = 1, r1 = 1;
  env.run_both([&] { r0 = expand_stack(s, kBase + 60 * P); }, [&] { r1 = expand_stack(s, kBase + 60 * P); });
  env.run([&] {
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(s->start, kBase + 60 * P);
    EXPECT_EQ(area_test::mm()->stack_vm, 4u) << "counted once";
    EXPECT_EQ(check(area_test::mm()), "");
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  });
}

// --- Special mappings ------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Special, PagesBusErrorAndNoMerging) {
  mm_struct* m = area_test::mm();
  page* p0 = alloc_page(GFP_KERNEL);
  page* p1 = alloc_page(GFP_KERNEL);
  static page* pages[3];
  pages[0] = p0;
  pages[1] = p1;
  pages[2] = nullptr;
  static vm_special_mapping sm = {"[test]", pages};
  sm.pages = pages;
  add_area(m, kBase, kBase + 2 * P, VM_READ | VM_MAYREAD);
  vm_area_struct* v = _install_special_mapping(m, kBase + 2 * P, 2 * P, VM_READ | VM_MAYREAD, &sm);
  ASSERT_FALSE(IS_ERR(v));
  EXPECT_EQ(m->map_count, 2) << "never merged with an equal neighbour";
  EXPECT_TRUE(v->flags & VM_DONTEXPAND);
  EXPECT_TRUE(vma_is_special_mapping(v, &sm));
  ASSERT_NE(v->ops, nullptr);
  EXPECT_STREQ(v->ops->name(v), "[test]");

  vm_fault vmf{};
  vmf.area = v;
  for (unsigned long off : {0ul, 1ul}) {
    vmf.file_index = off;
    vmf.result_page = nullptr;
    EXPECT_EQ(v->ops->fault(v, &vmf), 0);
    EXPECT_EQ(vmf.result_page, pages[off]);
    EXPECT_EQ(page_count(pages[off]), 2);
    put_page(pages[off]);
  }
  vmf.file_index = 2;
  EXPECT_EQ(v->ops->fault(v, &vmf), FR_SIGBUS) << "past the page array";

  // A fault hook replaces the array; the move hook's answer is the move's.
  static int hook_calls;
  hook_calls = 0;
  sm.fault = [](const vm_special_mapping*, vm_area_struct*, vm_fault*) { return hook_calls++, FR_SIGSEGV; };
  sm.mremap = [](const vm_special_mapping*, vm_area_struct*) { return -EINVAL; };
  EXPECT_EQ(v->ops->fault(v, &vmf), FR_SIGSEGV);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(v->ops->mremap(v), -EINVAL);

  EXPECT_EQ(install_special_mapping(m, kBase + 8 * P, P, VM_READ, pages), 0);
  vm_area_struct* legacy = find_vma(m, kBase + 8 * P);
  vmf.file_index = 1;
  EXPECT_EQ(legacy->ops->fault(legacy, &vmf), 0) << "the page array itself, no hook";
  EXPECT_EQ(vmf.result_page, p1);
  put_page(p1);
  EXPECT_FALSE(vma_is_special_mapping(legacy, &sm));
  EXPECT_EQ(do_munmap(m, kBase, 16 * P), 0);
  EXPECT_EQ(m->map_count, 0);
  __free_page(p0);
  __free_page(p1);
}

}  // namespace

namespace {

// --- Random sequences on both processors -----------------------------------------------------

constexpr unsigned long kWin = 64 * P;            // the mapped window from kBase
constexpr unsigned long kHeap = kBase + 128 * P;  // the break's start

// Counts the entries that map each page, and checks each address space's resident count
// against its entries.
void count_entries(mm_struct* m, std::map<page*, int>* maps, std::string* err) {
  int anon = 0;
  for (vm_area_struct* v = m->mmap; v; v = v->next)
    for (unsigned long a = v->start; a < v->end; a += P) {
      pte_t e{entry(m, a)};
      if (!pte_present(e)) continue;
      page* pg = vm_normal_page(v, a, e);
      if (!pg) continue;
      (*maps)[pg]++;
      anon++;
    }
  if (anon != rss(m)) *err += "resident count differs from the entries; ";
  if (rss(m, MM_FILEPAGES) || rss(m, MM_SWAPENTS)) *err += "other counters moved; ";
}

// One processor's sequence of faults, forks, unmappings, break moves and exits over the
// address spaces it owns; the address spaces left are returned.
std::vector<mm_struct*> random_sequence(unsigned seed, std::string* err) {
  std::mt19937 rng(seed);
  std::vector<mm_struct*> spaces;
  mm_struct* own = current->mm;
  auto enter = [&](mm_struct* m) {
    current->mm = m;
    vmacache_flush(current);
  };
  mm_struct* root = area_test::make_mm();
  root->start_data = root->end_data = root->start_brk = root->brk = kHeap;
  spaces.push_back(root);
  enter(root);
  if (vm_mmap(nullptr, kBase, kWin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != kBase)
    *err += "first mapping failed; ";
  for (int step = 0; step < 400 && err->empty(); step++) {
    mm_struct* m = spaces[rng() % spaces.size()];
    enter(m);
    unsigned op = rng() % 10;
    if (op < 5) {
      // A fault: a fresh page where an area has none.
      unsigned long a = (rng() % 2 ? kBase + (rng() % 64) * P : kHeap + (rng() % 16) * P);
      vm_area_struct* v = find_vma(m, a);
      if (v && v->start <= a && !pte_present({entry(m, a)})) put_page(map_new(v, a));
    } else if (op == 5 && spaces.size() < 4) {
      mm_struct* c = dup_mm(current);
      if (!c) *err += "fork failed; ";
      else spaces.push_back(c);
    } else if (op == 6) {
      unsigned long s = kBase + (rng() % 64) * P;
      if (do_munmap(m, s, (1 + rng() % 8) * P)) *err += "munmap failed; ";
    } else if (op == 7) {
      unsigned long want = kHeap + rng() % (16 * P);
      if (sys_brk(want) != want) *err += "brk failed; ";
    } else if (op == 8) {
      if (vm_mmap(nullptr, kBase, kWin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != kBase)
        *err += "mapping failed; ";
    } else if (spaces.size() > 1) {
      exit_mmap(m);
      spaces.erase(std::find(spaces.begin(), spaces.end(), m));
    }
    std::string c = check(m);
    if (!c.empty()) *err += "step " + std::to_string(step) + ": " + c;
  }
  enter(own);
  return spaces;
}

TEST(RandomRecount, ForkFaultUnmapBrkExitOnTwoProcessors) {
  AreaBoard board;
  krevo_test::KernelEnv& env = board.env();
  env.run([] { sysctl_overcommit_memory = OVERCOMMIT_ALWAYS; });
  for (unsigned round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<mm_struct*> s0, s1;
    std::string e0, e1;
    env.run_both([&] { s0 = random_sequence(2 * round + 1, &e0); }, [&] { s1 = random_sequence(2 * round + 2, &e1); });
    env.run([&] {
      EXPECT_EQ(e0, "");
      EXPECT_EQ(e1, "");
      std::map<page*, int> maps;
      std::string err;
      for (auto* list : {&s0, &s1})
        for (mm_struct* m : *list) count_entries(m, &maps, &err);
      EXPECT_EQ(err, "");
      for (auto& [pg, n] : maps) {
        ASSERT_EQ(page_mapcount(pg), n);
        ASSERT_EQ(page_count(pg), n) << "one reference per entry";
      }
      for (auto* list : {&s0, &s1})
        for (mm_struct* m : *list) {
          exit_mmap(m);
          EXPECT_EQ(rss(m), 0);
          EXPECT_EQ(atomic_read(&m->nr_ptes), 0);
        }
    });
  }
  env.run([] { sysctl_overcommit_memory = OVERCOMMIT_GUESS; });
}

}  // namespace

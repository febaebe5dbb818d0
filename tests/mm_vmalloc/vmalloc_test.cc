// Kernel virtual areas: the range and its largest allocation, the free-area search and
// its cache, the lazy purge counted in TLB flushes, the vmalloc family, vmap, the
// per-processor blocks of vm_map_ram, the range readers, /proc/vmallocinfo, user
// mappings and the congruent areas of the per-CPU allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pending_work.h"
#include "host_errno_off.h"
#include "krevo_test.h"
#include "seq_text.h"
#include "log_capture.h"
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/preempt.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>
#include <krevo/workqueue.h>
#include "asm/page.h"
#include "asm/pgtable.h"

namespace {

using namespace krevo;

struct GigabyteBoard {
  krevo_test::KernelEnv e{krevo_test::KernelEnv::board_with_ram(1024)};
  krevo_test::KernelEnv& env() { return e; }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The text of /proc/vmallocinfo as one read gives it.
std::string vmallocinfo() { return krevo_test::read_seq_file(&vmalloc_op); }

std::string line_of(const void* a) {
  char start[16];
  std::snprintf(start, sizeof(start), "0x%08lx-", static_cast<unsigned long>(addr(a)));
  std::string all = vmallocinfo();
  size_t at = all.find(start);
  if (at == std::string::npos) return "";
  return all.substr(at, all.find('\n', at) + 1 - at);
}

// The whole range is the window layout's, and holds the LZMA decoder's 64 MiB window
// on a 1 GB box: the areas of its page arrays are themselves vmalloc'ed.
KERNEL_TEST_ON(GigabyteBoard, Vmalloc, RangeHoldsTheLargestRequest) {
  EXPECT_EQ(VMALLOC_START, 0xD0000000ul);
  EXPECT_EQ(VMALLOC_END, 0xDF1ED000ul);
  EXPECT_TRUE(is_vmalloc_addr(reinterpret_cast<void*>(VMALLOC_START)));
  EXPECT_TRUE(is_vmalloc_or_module_addr(reinterpret_cast<void*>(VMALLOC_END - 1)));
  EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void*>(VMALLOC_END)));
  EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void*>(VMALLOC_START - 1)));
  EXPECT_FALSE(is_vmalloc_addr(reinterpret_cast<void*>(0xE0000000ul)));

  constexpr unsigned long window = 64ul << 20;
  auto* p = static_cast<unsigned char*>(vmalloc(window));
  ASSERT_NE(p, nullptr);
  p[0] = 1;
  p[window - 1] = 2;
  EXPECT_EQ(p[0] + p[window - 1], 3);
  std::string line = line_of(p);
  EXPECT_NE(line.find(" pages=16384 vmalloc vpages\n"), std::string::npos) << line;
  vfree(p);
  // The largest single allocation: the range less its guard page, once nothing else is
  // in it, as long as RAM holds it.
  vm_unmap_aliases();
  vm_struct* all = get_vm_area(VMALLOC_TOTAL - PAGE_SIZE, 0);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(addr(all->addr), VMALLOC_START);
  EXPECT_EQ(get_vm_area(PAGE_SIZE, 0), nullptr);
  free_vm_area(all);
}

// Sizes and kinds: one byte takes a page and the guard; 0 and more than RAM fail with
// the message; the user kinds are 256 KB aligned and user-mappable.
KERNEL_TEST(Vmalloc, SizesAndKinds) {
  LogCapture log;
  void* one = vmalloc(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(find_vm_area(one)->size, 8192u);
  EXPECT_NE(line_of(one).find("    8192 0x"), std::string::npos) << line_of(one);
  EXPECT_NE(line_of(one).find(" pages=1 vmalloc\n"), std::string::npos) << line_of(one);

  EXPECT_EQ(vmalloc(0), nullptr);
  EXPECT_NE(log.text().find("vmalloc: allocation failure: 0 bytes"), std::string::npos) << log.text();
  log.clear();
  unsigned long before = vmap_flushes.count;
  EXPECT_EQ(vmalloc((totalram_pages + 1) * PAGE_SIZE), nullptr);
  EXPECT_NE(log.text().find("vmalloc: allocation failure: "), std::string::npos);
  EXPECT_EQ(vmap_flushes.count, before);  // the range was never searched (no purge)

  void* u = vmalloc_user(3 * PAGE_SIZE);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(addr(u) % 0x40000, 0u);
  EXPECT_TRUE(find_vm_area(u)->flags & AREA_USERMAP);
  EXPECT_NE(line_of(u).find(" vmalloc user\n"), std::string::npos);
  EXPECT_EQ(static_cast<char*>(u)[100], 0);
  EXPECT_FALSE(find_vm_area(one)->flags & AREA_USERMAP);

  // A user area maps the vmalloc_user area but not a plain one, nor more than it holds.
  mm_struct mm{ATOMIC_INIT(1), nullptr, nullptr, {}, {}};
  init_rwsem(&mm.mmap_sem);
  unsigned long dir = __get_free_page(GFP_KERNEL);
  pgd_init(dir);
  mm.pgd = reinterpret_cast<pgd_t*>(dir);
  vm_area_struct vma{};
  vma.start = 0x10000000;
  vma.end = vma.start + 3 * PAGE_SIZE;
  vma.owner = &mm;
  void* plain = vmalloc(3 * PAGE_SIZE);
  down_write(&mm.mmap_sem);
  EXPECT_EQ(remap_vmalloc_range(&vma, plain, 0), -EINVAL);
  EXPECT_EQ(remap_vmalloc_range(&vma, u, 1), -EINVAL);
  EXPECT_EQ(remap_vmalloc_range_partial(&vma, vma.start, static_cast<char*>(u) + 1, PAGE_SIZE), -EINVAL);
  EXPECT_EQ(remap_vmalloc_range(&vma, u, 0), 0);
  up_write(&mm.mmap_sem);
  EXPECT_EQ(vma.flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
  // Each user page maps its vmalloc page; the entries go again before the pages do.
  pgd_t* slot = pgd_offset(&mm, vma.start);
  for (unsigned i = 0; i < 3; i++) {
    page* pg = vmalloc_to_page(static_cast<char*>(u) + i * PAGE_SIZE);
    pte_t* e = pte_offset_map(slot, vma.start + i * PAGE_SIZE);
    EXPECT_EQ(pte_pfn(*e), page_to_pfn(pg)) << i;
    e->pte = 0;
    page_remove_rmap(pg, false);
    put_page(pg);
  }
  free_page(reinterpret_cast<unsigned long>(slot->table));
  free_page(dir);
  vfree(plain);
  vfree(u);
  vfree(one);

  // vzalloc zeroes; kvfree tells the allocators apart.
  auto* z = static_cast<unsigned char*>(vzalloc(2 * PAGE_SIZE + 5));
  ASSERT_NE(z, nullptr);
  for (unsigned i = 0; i < 2 * PAGE_SIZE + 5; i++) ASSERT_EQ(z[i], 0);
  void* k = kmalloc(64, GFP_KERNEL);
  EXPECT_FALSE(is_vmalloc_addr(k));
  kvfree(k);
  kvfree(z);
}

// I/O-remap areas are aligned to the power of two that holds them, at most 512 KB.
KERNEL_TEST(Vmalloc, IoremapAlignment) {
  const struct {
    unsigned long size, align;
  } cases[] = {{3ul << 20, 512ul << 10}, {12ul << 10, 16ul << 10}, {5000, 8192}, {4096, 4096}, {1ul << 20, 512ul << 10}};
  for (const auto& c : cases) {
    // A page first, so that an unaligned start would show.
    vm_struct* pad = get_vm_area(PAGE_SIZE, 0);
    vm_struct* a = get_vm_area(c.size, AREA_IOREMAP);
    ASSERT_TRUE(pad && a);
    EXPECT_EQ(addr(a->addr) % c.align, 0u) << c.size;
    EXPECT_NE(line_of(a->addr).find(" ioremap\n"), std::string::npos);
    free_vm_area(a);
    free_vm_area(pad);
  }
}

// The lazy purge: freed ranges wait, keep their addresses, and go with one flush over
// the union once more than lazy_max_pages are pending (8192 pages per online processor
// bit).
KERNEL_TEST(Vmalloc, LazyPurgeBatchesTlbFlushes) {
  vm_unmap_aliases();
  unsigned long flushes = vmap_flushes.count;
  vm_unmap_aliases();  // nothing dirty, nothing lazy
  EXPECT_EQ(vmap_flushes.count, flushes);

  ASSERT_EQ(num_online_cpus(), 1u);
  EXPECT_EQ(lazy_max_pages(), 8192u);
  // 1 MB areas: 255 pages and the guard, 256 pages each.
  std::vector<vm_struct*> areas;
  for (int i = 0; i < 33; i++) {
    vm_struct* a = get_vm_area(255 * PAGE_SIZE, 0);
    ASSERT_NE(a, nullptr);
    areas.push_back(a);
  }
  uintptr_t low = addr(areas[0]->addr), high = addr(areas[31]->addr) + areas[31]->size;
  for (int i = 0; i < 32; i++) free_vm_area(areas[i]);
  EXPECT_EQ(vmap_lazy_pages(), 8192u);
  EXPECT_EQ(vmap_flushes.count, flushes);
  // A freed range is not handed out again before a purge.
  vm_struct* again = get_vm_area(255 * PAGE_SIZE, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_GE(addr(again->addr), addr(areas[32]->addr) + areas[32]->size);
  EXPECT_EQ(vmap_flushes.count, flushes);
  // One more page than the limit: one flush over the union of what was pending.
  uintptr_t last = addr(areas[32]->addr), last_end = last + areas[32]->size;
  free_vm_area(areas[32]);
  EXPECT_EQ(vmap_flushes.count, flushes + 1);
  EXPECT_EQ(vmap_flushes.last_start, low);
  EXPECT_EQ(vmap_flushes.last_end, last_end);
  EXPECT_LT(high, last_end);
  EXPECT_EQ(vmap_lazy_pages(), 0u);
  // Purged: the bottom of the range is free again.
  vm_struct* low_again = get_vm_area(PAGE_SIZE, 0);
  EXPECT_EQ(addr(low_again->addr), low);
  free_vm_area(low_again);
  free_vm_area(again);
  vm_unmap_aliases();

  // With two processors online the limit doubles.
  set_cpu_online(1, true);
  EXPECT_EQ(lazy_max_pages(), 16384u);
  flushes = vmap_flushes.count;
  for (int i = 0; i < 64; i++) {
    vm_struct* a = get_vm_area(255 * PAGE_SIZE, 0);
    ASSERT_NE(a, nullptr);
    free_vm_area(a);
  }
  EXPECT_EQ(vmap_lazy_pages(), 16384u);
  EXPECT_EQ(vmap_flushes.count, flushes);
  set_cpu_online(1, false);
  vm_struct* a = get_vm_area(PAGE_SIZE, 0);
  free_vm_area(a);
  EXPECT_EQ(vmap_flushes.count, flushes + 1);
  EXPECT_EQ(vmap_lazy_pages(), 0u);
}

// The free-area cache: a search goes on where the last one ended; a free below it
// moves the cache back so the hole is found again; a looser request starts over.
KERNEL_TEST(Vmalloc, FreeAreaCache) {
  vm_unmap_aliases();
  vm_struct* a = get_vm_area(PAGE_SIZE, 0);
  vm_struct* b = get_vm_area(PAGE_SIZE, 0);
  vm_struct* c = get_vm_area(PAGE_SIZE, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(addr(b->addr), addr(a->addr) + 2 * PAGE_SIZE);
  EXPECT_EQ(addr(c->addr), addr(b->addr) + 2 * PAGE_SIZE);
  uintptr_t hole = addr(b->addr);
  free_vm_area(b);
  vm_unmap_aliases();
  vm_struct* d = get_vm_area(PAGE_SIZE, 0);
  EXPECT_EQ(addr(d->addr), hole);
  // A stricter alignment skips the small hole left below; the next small request is
  // smaller than the hole the cached search skipped, so it starts from the bottom.
  free_vm_area(d);
  vm_unmap_aliases();
  vm_struct* big = __get_vm_area(8 * PAGE_SIZE, 0, VMALLOC_START, VMALLOC_END);
  EXPECT_NE(addr(big->addr), hole);
  vm_struct* small = get_vm_area(PAGE_SIZE, AREA_NO_GUARD);
  EXPECT_LE(addr(small->addr), hole);
  for (vm_struct* v : {a, c, big, small}) free_vm_area(v);
}

// vfree's bad input: null, an unaligned address, one in no area (error level), and
// an address inside an area, which frees all of it.
KERNEL_TEST(Vmalloc, VfreeBadInput) {
  LogCapture log;
  vfree(nullptr);
  vunmap(nullptr);
  char* p = static_cast<char*>(vmalloc(3 * PAGE_SIZE));
  ASSERT_NE(p, nullptr);
  vfree(p + 1);
  char want[64];
  std::snprintf(want, sizeof(want), "Trying to vfree() bad address (%08lx)", reinterpret_cast<unsigned long>(p + 1));
  EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  EXPECT_NE(find_vm_area(p), nullptr);
  log.clear();
  void* nowhere = reinterpret_cast<void*>(VMALLOC_END - PAGE_SIZE);
  vfree(nowhere);
  std::snprintf(want, sizeof(want), "Trying to vfree() nonexistent vm area (%08lx)", reinterpret_cast<unsigned long>(nowhere));
  EXPECT_NE(log.raw().find(want), std::string::npos) << log.raw();
  EXPECT_NE(log.text().find("WARNING: CPU: 0 PID:"), std::string::npos);
  EXPECT_NE(find_vm_area(p), nullptr);
  vfree(p + PAGE_SIZE);
  EXPECT_EQ(find_vm_area(p), nullptr);
}

// vfree from an interrupt handler returns at once; the processor's work item frees it.
KERNEL_TEST(Vmalloc, VfreeFromInterruptIsDeferred) {
  void* p = vmalloc(2 * PAGE_SIZE);
  void* q = vmalloc(PAGE_SIZE);
  ASSERT_TRUE(p && q);
  preempt_count_add(HARDIRQ_OFFSET);
  vfree(p);
  vfree(q);
  preempt_count_sub(HARDIRQ_OFFSET);
  EXPECT_NE(find_vm_area(p), nullptr);
  EXPECT_NE(find_vm_area(q), nullptr);
  EXPECT_GE(krevo_test::run_pending_work(), 1u);
  EXPECT_EQ(find_vm_area(p), nullptr);
  EXPECT_EQ(find_vm_area(q), nullptr);
}

// vmap maps the caller's pages, which outlive the mapping; mapping over a live entry
// warns and fails; the page walk finds the pages back.
KERNEL_TEST(Vmalloc, VmapAndThePageWalk) {
  page* pages[3];
  for (page*& pg : pages) {
    pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
  }
  for (int i = 0; i < 3; i++) krevo::memset(page_address(pages[i]), 'a' + i, PAGE_SIZE);
  auto* v = static_cast<char*>(vmap(pages, 3, AREA_VMAP, vmalloc_kernel_prot()));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 'a');
  EXPECT_EQ(v[2 * PAGE_SIZE + 7], 'c');
  v[PAGE_SIZE] = 'B';
  EXPECT_EQ(static_cast<char*>(page_address(pages[1]))[0], 'B');
  EXPECT_EQ(vmalloc_to_page(v + PAGE_SIZE + 9), pages[1]);
  EXPECT_EQ(vmalloc_to_pfn(v), page_to_pfn(pages[0]));
  EXPECT_EQ(vmalloc_to_page(v + 3 * PAGE_SIZE), nullptr);  // the guard
  EXPECT_NE(line_of(v).find(" vmap\n"), std::string::npos);
  {
    LogCapture log;
    EXPECT_EQ(map_kernel_range_noflush(addr(v), PAGE_SIZE, vmalloc_kernel_prot(), pages), -ENOMEM);
    EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
  }
  EXPECT_EQ(vmap(pages, static_cast<unsigned>(totalram_pages + 1), AREA_VMAP, vmalloc_kernel_prot()), nullptr);
  vunmap(v);
  EXPECT_EQ(static_cast<char*>(page_address(pages[2]))[0], 'c');
  for (page* pg : pages) __free_page(pg);
}

// The reserve-only interface with its page tables: every entry's address in order.
KERNEL_TEST(Vmalloc, AllocVmArea) {
  pte_t* ptes[3] = {};
  vm_struct* a = alloc_vm_area(3 * PAGE_SIZE, ptes);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ptes[i], kernel_pte_lookup(addr(a->addr) + i * PAGE_SIZE));
  EXPECT_EQ(ptes[1], ptes[0] + 1);
  free_vm_area(a);
}

// vm_map_ram: small requests share per-processor blocks, rounded to a power of two;
// larger ones get a range of their own with no guard; a block whose pages are all
// unmapped, or never used and unmapped, is released.
KERNEL_TEST(Vmalloc, VmMapRamBlocks) {
  vm_unmap_aliases();
  page* pages[40];
  for (page*& pg : pages) pg = alloc_page(GFP_KERNEL);
  krevo::memset(page_address(pages[2]), 'x', PAGE_SIZE);
  auto* a = static_cast<char*>(vm_map_ram(pages, 3, NUMA_NO_NODE, vmalloc_kernel_prot()));
  auto* b = static_cast<char*>(vm_map_ram(pages, 1, NUMA_NO_NODE, vmalloc_kernel_prot()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(addr(a) % (4ul << 20), 0u);  // the block's start
  EXPECT_EQ(addr(b), addr(a) + 4 * PAGE_SIZE);
  EXPECT_EQ(a[2 * PAGE_SIZE], 'x');
  EXPECT_EQ(line_of(a), "");  // no record: not shown
  auto* big = static_cast<char*>(vm_map_ram(pages, 33, NUMA_NO_NODE, vmalloc_kernel_prot()));
  ASSERT_NE(big, nullptr);
  vm_struct* after = get_vm_area(PAGE_SIZE, 0);
  EXPECT_EQ(addr(after->addr), addr(big) + 33 * PAGE_SIZE);
  free_vm_area(after);
  vm_unmap_ram(big, 33);
  EXPECT_EQ(vm_map_ram(pages, 0, NUMA_NO_NODE, vmalloc_kernel_prot()), nullptr);

  // Unmapping small pieces flushes nothing; vm_unmap_aliases flushes the dirty span.
  unsigned long flushes = vmap_flushes.count;
  vm_unmap_ram(b, 1);
  EXPECT_EQ(vmap_flushes.count, flushes);
  vm_unmap_aliases();
  EXPECT_EQ(vmap_flushes.count, flushes + 1);
  EXPECT_LE(vmap_flushes.last_start, addr(b));
  EXPECT_GE(vmap_flushes.last_end, addr(b) + PAGE_SIZE);
  vm_unmap_ram(a, 3);
  // The block has free pages and no page in use: the next purge releases it.
  unsigned long lazy = vmap_lazy_pages();
  vm_unmap_aliases();
  EXPECT_EQ(vmap_lazy_pages(), 0u);
  (void)lazy;

  // 1024 single pages fill a block; unmapping them all frees it into the lazy list.
  std::vector<void*> singles;
  for (int i = 0; i < 1024; i++) singles.push_back(vm_map_ram(pages, 1, NUMA_NO_NODE, vmalloc_kernel_prot()));
  EXPECT_EQ(addr(singles[1023]), addr(singles[0]) + 1023 * PAGE_SIZE);
  lazy = vmap_lazy_pages();
  for (void* s : singles) vm_unmap_ram(s, 1);
  EXPECT_EQ(vmap_lazy_pages(), lazy + 1024);
  vm_unmap_aliases();
  for (page* pg : pages) __free_page(pg);
}

// vread and vwrite see attached areas only: holes read as zeros and are skipped by
// writes, I/O-remap areas likewise; nothing above the last area reads nothing.
KERNEL_TEST(Vmalloc, VreadVwriteOverHoles) {
  vm_unmap_aliases();
  auto* a = static_cast<char*>(vmalloc(2 * PAGE_SIZE));
  vm_struct* io = get_vm_area(PAGE_SIZE, AREA_IOREMAP);
  ASSERT_TRUE(a && io);
  krevo::memset(a, 'A', 2 * PAGE_SIZE);
  char buf[3 * PAGE_SIZE];
  // From the guard page of a up into the I/O area and past it.
  krevo::memset(buf, '?', sizeof(buf));
  char* from = a + 2 * PAGE_SIZE - 10;
  EXPECT_EQ(vread(buf, from, sizeof(buf)), static_cast<long>(sizeof(buf)));
  EXPECT_EQ(buf[0], 'A');
  EXPECT_EQ(buf[9], 'A');
  for (size_t i = 10; i < sizeof(buf); i++) ASSERT_EQ(buf[i], 0) << i;
  // Above every attached area: nothing read, buffer untouched.
  krevo::memset(buf, '?', sizeof(buf));
  EXPECT_EQ(vread(buf, reinterpret_cast<char*>(VMALLOC_END - PAGE_SIZE), 100), 0);
  EXPECT_EQ(buf[0], '?');
  // Writes skip the hole and the I/O area; alone they write nothing.
  krevo::memset(buf, 'w', sizeof(buf));
  EXPECT_EQ(vwrite(buf, static_cast<char*>(io->addr), PAGE_SIZE), 0);
  EXPECT_EQ(vwrite(buf, a + PAGE_SIZE, 2 * PAGE_SIZE), static_cast<long>(2 * PAGE_SIZE));
  EXPECT_EQ(a[PAGE_SIZE], 'w');
  EXPECT_EQ(a[PAGE_SIZE - 1], 'A');
  // A read starting below the area fills the hole with zeros.
  char small[64];
  EXPECT_EQ(vread(small, a - 16, sizeof(small)), static_cast<long>(sizeof(small)));
  for (int i = 0; i < 16; i++) EXPECT_EQ(small[i], 0);
  EXPECT_EQ(small[16], 'A');
  free_vm_area(io);
  vfree(a);
}

// Congruent areas are placed top-down just below the hint, and shown as the per-CPU
// allocator's.
KERNEL_TEST(Vmalloc, PcpuGetVmAreas) {
  vm_unmap_aliases();
  const unsigned long offsets[] = {0};
  const size_t sizes[] = {2 * PAGE_SIZE};
  unsigned long hole = vmap_pcpu_hole();
  vm_struct** first = pcpu_get_vm_areas(offsets, sizes, 1, PAGE_SIZE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(addr(first[0]->addr) + 2 * PAGE_SIZE, hole & ~(PAGE_SIZE - 1));
  EXPECT_EQ(vmap_pcpu_hole(), addr(first[0]->addr));
  vm_struct** second = pcpu_get_vm_areas(offsets, sizes, 1, PAGE_SIZE);
  EXPECT_EQ(addr(second[0]->addr) + 2 * PAGE_SIZE, addr(first[0]->addr));
  std::string line = line_of(second[0]->addr);
  EXPECT_NE(line.find(" vmalloc\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("pages="), std::string::npos);
  // Two groups at offsets 0 and 64 KB.
  const unsigned long offs2[] = {0, 16 * PAGE_SIZE};
  const size_t sizes2[] = {4 * PAGE_SIZE, 4 * PAGE_SIZE};
  vm_struct** pair = pcpu_get_vm_areas(offs2, sizes2, 2, PAGE_SIZE);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(addr(pair[1]->addr) - addr(pair[0]->addr), 16 * PAGE_SIZE);
  EXPECT_LE(addr(pair[1]->addr) + 4 * PAGE_SIZE, addr(second[0]->addr));
  // Too large for the range: a warning and nothing.
  const size_t huge[] = {VMALLOC_TOTAL + PAGE_SIZE};
  EXPECT_EQ(pcpu_get_vm_areas(offsets, huge, 1, PAGE_SIZE), nullptr);
  pcpu_free_vm_areas(pair, 2);
  pcpu_free_vm_areas(second, 1);
  pcpu_free_vm_areas(first, 1);
  vm_unmap_aliases();
  EXPECT_EQ(vmap_pcpu_hole(), hole);
}

// A mapping follows its entry on the host: once vfree has cleared it, the page is gone
// at once, before any purge (stricter than a TLB), and the probes see it unbacked.
KERNEL_TEST(Vmalloc, FreedPagesAreUnreachableAtOnce) {
  auto* p = static_cast<char*>(vmalloc(PAGE_SIZE));
  ASSERT_NE(p, nullptr);
  char c = 0;
  EXPECT_EQ(probe_kernel_read(&c, p, 1), 0);
  vfree(p);
  EXPECT_GT(vmap_lazy_pages(), 0u);
  EXPECT_EQ(probe_kernel_read(&c, p, 1), -EFAULT);
}

TEST(VmallocDeathTest, UseAfterVfreeFaultsOnTheHost) {
  krevo_test::set_death_test_style();
  EXPECT_DEATH(
      {
        krevo_test::KernelEnv env;
        env.run([] {
          auto* p = static_cast<volatile char*>(vmalloc(PAGE_SIZE));
          p[0] = 1;
          vfree(const_cast<char*>(p));
          p[0] = 2;
        });
      },
      "");
}

}  // namespace

// Pinning user pages: the area checks with and without force, the walk across areas, the
// reserved-memory hook, the interrupt-safe walk, and the copy of an address space at fork.
#include <gtest/gtest.h>

#include <cstring>

#include "host_errno_off.h"
#include "area_board.h"
#include "page_support.h"
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/rmap.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/task.h>
#include "asm/brcmstb.h"
#include "asm/pgtable.h"
#include "asm/uaccess.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::check;
using area_test::entry;
using area_test::entry_of;
using area_test::kBase;
using area_test::map_new;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr u32 kReadOnly = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;

int rss(mm_struct* m, int counter) { return atomic_read(&m->rss_stat[counter]); }

long pin(unsigned long addr, unsigned flags, page** pg) {
  mm_struct* m = area_test::mm();
  down_read(&m->mmap_sem);
  long r = get_user_pages(addr, 1, flags, pg, nullptr);
  up_read(&m->mmap_sem);
  return r;
}

// Which accesses an area allows, with and without force; every page is present, so only
// the area rules decide.
KERNEL_TEST_ON(AreaBoard, Gup, AreaRulesAndForce) {
  mm_struct* m = area_test::mm();
  struct Case {
    const char* what;
    unsigned long flags;
    unsigned gup;
    long want;
  } const cases[] = {
      {"a read of a readable area", VM_READ | VM_MAYREAD, 0, 1},
      {"a read without read", VM_MAYREAD, 0, -EFAULT},
      {"a forced read with mayread", VM_MAYREAD, GUP_FORCE, 1},
      {"a forced read without mayread", 0, GUP_FORCE, -EFAULT},
      {"a write of a read-only shared area, forced", VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE,
       GUP_WRITE | GUP_FORCE, -EFAULT},
      {"a raw-frame area", RW | VM_PFNMAP, 0, -EFAULT},
      {"an I/O area", RW | VM_IO, 0, -EFAULT},
      {"a write of a writable area", RW, GUP_WRITE, 1},
  };
  unsigned long addr = kBase;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vm_area_struct* v = add_area(m, addr, addr + P, c.flags);
    page* mapped = map_new(v, addr);
    page* pg = nullptr;
    EXPECT_EQ(pin(addr, c.gup, &pg), c.want);
    if (c.want == 1) {
      EXPECT_EQ(pg, mapped);
      EXPECT_EQ(page_count(mapped), 3);
      put_page(pg);
    }
    put_page(mapped);
    addr += 2 * P;
  }
  page* pg;
  EXPECT_EQ(pin(addr + 100 * P, 0, &pg), -EFAULT) << "no area";
  EXPECT_EQ(get_user_pages(addr, 0, 0, &pg, nullptr), 0);
}

// Three pages across two areas through the locked path. A write faults in write access
// to the read-only entry of a private area: the only mapping of an anonymous page keeps
// its page. A walk that runs out of areas gives the pages done so far.
KERNEL_TEST_ON(AreaBoard, Gup, FastAcrossTwoAreas) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 2 * P, RW);
  vm_area_struct* b = add_area(m, kBase + 2 * P, kBase + 4 * P, RW | VM_EXEC);
  page* want[4] = {map_new(a, kBase), map_new(a, kBase + P), map_new(b, kBase + 2 * P),
                   map_new(b, kBase + 3 * P, kReadOnly)};
  ASSERT_EQ(m->map_count, 2);
  page* pages[4] = {};
  EXPECT_EQ(get_user_pages_fast(kBase + 0x10, 3, 0, pages), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(pages[i], want[i]);
    EXPECT_EQ(page_count(want[i]), 3);
    put_page(pages[i]);
  }
  EXPECT_EQ(get_user_pages_fast(kBase, 4, 1, pages), 4);
  EXPECT_EQ(pages[3], want[3]);
  EXPECT_TRUE(entry(m, kBase + 3 * P) & _PAGE_WRITE);
  for (int i = 0; i < 4; i++) put_page(pages[i]);
  EXPECT_EQ(get_user_pages_fast(kBase + 3 * P, 3, 1, pages), 1);
  EXPECT_EQ(pages[0], want[3]);
  put_page(pages[0]);
  EXPECT_EQ(get_user_pages_fast(kBase + 8 * P, 1, 0, pages), -EFAULT);
  for (page* pg : want) put_page(pg);
}

// The walk that never sleeps stops at the first entry it cannot pin: not present, not
// writable for a write, or a raw frame without a page record.
KERNEL_TEST_ON(AreaBoard, Gup, InterruptSafeWalkStops) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 8 * P, RW);
  page* p0 = map_new(a, kBase);
  page* p2 = map_new(a, kBase + 2 * P, kReadOnly);
  page* p3 = map_new(a, kBase + 3 * P);
  // Device registers: a frame past the memory map.
  set_pte_at(m, kBase + 4 * P, entry_of(m, kBase + 4 * P), pfn_pte(0x10000, area_test::kWritten));
  mm_segment_t fs = get_fs();
  set_fs(USER_DS);
  page* pages[8] = {};
  EXPECT_EQ(__get_user_pages_fast(kBase, 4, 0, pages), 1) << "the second page is not present";
  EXPECT_EQ(pages[0], p0);
  put_page(pages[0]);
  EXPECT_EQ(__get_user_pages_fast(kBase + 2 * P, 2, 0, pages), 2);
  put_page(pages[0]);
  put_page(pages[1]);
  EXPECT_EQ(__get_user_pages_fast(kBase + 2 * P, 2, 1, pages), 0) << "a write to a read-only entry";
  EXPECT_EQ(__get_user_pages_fast(kBase + 3 * P, 2, 0, pages), 1) << "the raw frame ends the walk";
  put_page(pages[0]);
  EXPECT_TRUE(PageReferenced(p3));
  EXPECT_EQ(__get_user_pages_fast(TASK_SIZE - P, 2, 0, pages), 0) << "past user space";
  set_fs(fs);
  entry_of(m, kBase + 4 * P)->pte = 0;
  for (page* pg : {p0, p2, p3}) EXPECT_EQ(page_count(pg), 2);
  for (page* pg : {p0, p2, p3}) put_page(pg);
}

// The reserved-memory hook answers for raw-frame areas too, but a write only through an
// area that may be written: a forced write to a copy-on-write area takes the ordinary
// walk (which wants a private copy) instead of the shared reserved page.
KERNEL_TEST_ON(AreaBoard, Gup, ReservedMemoryHook) {
  mm_struct* m = area_test::mm();
  bmem_regions[0] = {0x04000000, 0x01000000, 1};
  n_bmem_regions = 1;
  const unsigned long frame = 0x04002000 >> PAGE_SHIFT;
  page* reserved = pfn_to_page(frame);
  vm_area_struct* raw = add_area(m, kBase, kBase + P, RW | VM_SHARED | VM_PFNMAP | VM_IO);
  vm_area_struct* cow = add_area(m, kBase + 2 * P, kBase + 3 * P, VM_READ | VM_MAYREAD | VM_MAYWRITE);
  cow->hw_prot = kReadOnly;  // what its private copy is mapped with
  for (vm_area_struct* v : {raw, cow})
    set_pte_at(m, v->start, entry_of(m, v->start), pfn_pte(frame, kReadOnly));
  // The copy-on-write area maps the page as a file page would be mapped.
  get_page(reserved);
  page_add_file_rmap(reserved, false);
  atomic_inc(&m->rss_stat[MM_FILEPAGES]);
  int before = page_count(reserved);
  page* pg = nullptr;
  EXPECT_EQ(pin(kBase, GUP_WRITE, &pg), 1) << "a raw-frame area that may be written";
  EXPECT_EQ(pg, reserved);
  EXPECT_EQ(page_count(reserved), before + 1);
  put_page(pg);
  pg = nullptr;
  EXPECT_EQ(pin(kBase + 2 * P, 0, &pg), 1) << "a read of the copy-on-write area";
  EXPECT_EQ(pg, reserved);
  put_page(pg);
  pg = nullptr;
  ASSERT_EQ(pin(kBase + 2 * P, GUP_WRITE | GUP_FORCE, &pg), 1) << "a private copy";
  EXPECT_NE(pg, reserved) << "not the shared page";
  EXPECT_TRUE(PageAnon(pg));
  put_page(pg);
  EXPECT_EQ(do_munmap(m, kBase, 4 * P), 0);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 0);
  n_bmem_regions = 0;
}

// Another task's memory is read and written through its pages; an unmapped start gives 0.
KERNEL_TEST_ON(AreaBoard, Gup, RemoteAccess) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 2 * P, RW);
  page* p0 = map_new(a, kBase);
  page* p1 = map_new(a, kBase + P);
  char* k1 = static_cast<char*>(page_address(p1));
  k1[0] = 'x';
  char buf[8] = "abcdefg";
  EXPECT_EQ(access_remote_vm(m, kBase + P - 3, buf, 6, GUP_WRITE), 6);
  EXPECT_EQ(std::memcmp(static_cast<char*>(page_address(p0)) + P - 3, "abc", 3), 0);
  EXPECT_EQ(std::memcmp(k1, "def", 3), 0);
  char back[4] = {};
  EXPECT_EQ(access_remote_vm(m, kBase + P, back, 3, 0), 3);
  EXPECT_EQ(std::memcmp(back, "def", 3), 0);
  EXPECT_EQ(access_remote_vm(m, kBase + 8 * P, back, 3, 0), 0);
  put_page(p0);
  put_page(p1);
}

}  // namespace

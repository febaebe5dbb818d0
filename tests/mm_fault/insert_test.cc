// Frames and pages put into areas without a fault, and single-entry lookups.
#include <gtest/gtest.h>

#include "host_errno_off.h"
#include "fault_support.h"
#include <krevo/errno.h>
#include <krevo/rwsem.h>

using namespace krevo;
using area_test::AreaBoard;
using area_test::kBase;
using namespace fault_test;

namespace {
constexpr unsigned long kCow = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long kDevice = 0x10000;  // a frame of the register window: no page record
}  // namespace

// A copy-on-write area takes a frame run only whole (its offset then names the first
// frame, so that the raw frames are told from later private copies); a shared one takes
// part of itself. Nothing changes on a refusal.
KERNEL_TEST_ON(AreaBoard, InsertFrames, RemapPfnRange) {
  mm_struct* m = space();
  vm_area_struct* cow = area(m, kBase, kBase + 4 * P, kCow);
  const unsigned long flags = cow->flags, pgoff = cow->page_offset;
  EXPECT_EQ(remap_pfn_range(cow, kBase, kDevice, 2 * P, kProt), -EINVAL);
  EXPECT_EQ(remap_pfn_range(cow, kBase + P, kDevice, 3 * P, kProt), -EINVAL);
  EXPECT_EQ(cow->flags, flags);
  EXPECT_EQ(cow->page_offset, pgoff);
  EXPECT_EQ(entry(m, kBase).pte, 0u);

  EXPECT_EQ(remap_pfn_range(cow, kBase, kDevice, 4 * P - 100, kProt), 0) << "the size is rounded up";
  EXPECT_EQ(cow->page_offset, kDevice);
  EXPECT_EQ(cow->flags, flags | VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(entry(m, kBase + i * P).pte, ((kDevice + i) << _PFN_SHIFT) | kProt) << i;
    EXPECT_EQ(vm_normal_page(cow, kBase + i * P, entry(m, kBase + i * P)), nullptr);
  }
  unsigned long pfn = 0;
  EXPECT_EQ(follow_pfn(cow, kBase + 2 * P + 5, &pfn), 0);
  EXPECT_EQ(pfn, kDevice + 2);

  vm_area_struct* shared = area(m, kBase + 8 * P, kBase + 12 * P, kCow | VM_SHARED | VM_MAYSHARE);
  const unsigned long shared_pgoff = shared->page_offset;
  EXPECT_EQ(remap_pfn_range(shared, kBase + 9 * P, kDevice + 100, P, kProt), 0);
  EXPECT_EQ(shared->page_offset, shared_pgoff);
  EXPECT_EQ(entry(m, kBase + 9 * P).pte, ((kDevice + 100) << _PFN_SHIFT) | kProt);
  EXPECT_EQ(entry(m, kBase + 8 * P).pte, 0u);
  EXPECT_EQ(follow_pfn(shared, kBase + 8 * P, &pfn), -EINVAL) << "no entry";

  // vm_iomap_memory: an area longer than the physical range is refused.
  vm_area_struct* io = area(m, kBase + 16 * P, kBase + 20 * P, kCow | VM_SHARED | VM_MAYSHARE);
  io->page_offset = 0;
  EXPECT_EQ(vm_iomap_memory(io, kDevice << PAGE_SHIFT, 3 * P), -EINVAL);
  EXPECT_EQ(vm_iomap_memory(io, (kDevice << PAGE_SHIFT) + 8, 4 * P - 8), 0);
  EXPECT_EQ(pte_pfn(entry(m, kBase + 19 * P)), kDevice + 3);

  // An ordinary anonymous area is refused without a look at its tables.
  vm_area_struct* anon = area(m, kBase + 32 * P, kBase + 33 * P, kCow);
  EXPECT_EQ(follow_pfn(anon, kBase + 32 * P, &pfn), -EINVAL);
}

// Single pages: a second insertion at one address is -EBUSY and counts once; anonymous
// pages and pages without references are refused; mixed maps take pages with a
// reference and device frames raw.
KERNEL_TEST_ON(AreaBoard, InsertFrames, SinglePagesAndFrames) {
  mm_struct* m = space();
  vm_area_struct* v = area(m, kBase, kBase + 4 * P, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
  page* pg = alloc_page(GFP_KERNEL);
  down_write(&m->mmap_sem);
  EXPECT_EQ(vm_insert_page(v, kBase + 4 * P, pg), -EFAULT);
  EXPECT_EQ(vm_insert_page(v, kBase + P, pg), 0);
  EXPECT_TRUE(v->flags & VM_MIXEDMAP);
  EXPECT_EQ(vm_insert_page(v, kBase + P, pg), -EBUSY);
  up_write(&m->mmap_sem);
  EXPECT_EQ(page_count(pg), 2);
  EXPECT_EQ(page_mapcount(pg), 1);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 1);
  EXPECT_EQ(entry(m, kBase + P).pte, (page_to_pfn(pg) << _PFN_SHIFT) | kProt);

  page* unused = alloc_page(GFP_KERNEL);
  set_page_count(unused, 0);
  EXPECT_EQ(vm_insert_page(v, kBase + 2 * P, unused), -EINVAL);
  set_page_count(unused, 1);
  vm_area_struct* priv = area(m, kBase + 8 * P, kBase + 9 * P, kCow);
  ASSERT_EQ(handle_mm_fault(priv, kBase + 8 * P, FLT_WRITE), 0);
  page* anon = pfn_to_page(pte_pfn(entry(m, kBase + 8 * P)));
  EXPECT_EQ(vm_insert_page(v, kBase + 2 * P, anon), -EINVAL);
  EXPECT_EQ(entry(m, kBase + 2 * P).pte, 0u);

  // v is mixed now: a frame with a page record is inserted as its page.
  EXPECT_EQ(vm_insert_mixed(v, kBase + 2 * P, page_to_pfn(unused)), 0);
  EXPECT_EQ(page_count(unused), 2);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 2);
  EXPECT_EQ(vm_insert_mixed(v, kBase + 3 * P, kDevice), 0);
  EXPECT_EQ(entry(m, kBase + 3 * P).pte, (kDevice << _PFN_SHIFT) | kProt);
  EXPECT_EQ(rss(m, MM_FILEPAGES), 2) << "a raw frame counts nowhere";
  EXPECT_EQ(vm_insert_mixed(v, kBase + 3 * P, kDevice), -EBUSY);
  EXPECT_EQ(vm_insert_mixed(v, kBase + 5 * P, kDevice), -EFAULT);

  vm_area_struct* raw = area(m, kBase + 16 * P, kBase + 18 * P, VM_READ | VM_MAYREAD | VM_PFNMAP | VM_SHARED);
  EXPECT_EQ(vm_insert_pfn(raw, kBase + 17 * P, kDevice + 1), 0);
  EXPECT_EQ(vm_insert_pfn(raw, kBase + 17 * P, kDevice + 1), -EBUSY);
  EXPECT_EQ(vm_insert_pfn(raw, kBase + 18 * P, kDevice + 1), -EFAULT);
  pte_t* ptep;
  spinlock_t* ptl;
  ASSERT_EQ(follow_pte_pmd(m, kBase + 17 * P, &ptep, nullptr, &ptl), 0);
  EXPECT_EQ(pte_pfn(*ptep), kDevice + 1);
  spin_unlock(ptl);
  EXPECT_EQ(follow_pte_pmd(m, kBase + 16 * P, &ptep, nullptr, &ptl), -EINVAL);
  EXPECT_EQ(follow_pte_pmd(m, 0x40000000, &ptep, nullptr, &ptl), -EINVAL) << "an empty slot";
}

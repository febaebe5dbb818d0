// mprotect: the argument checks in their order, the splits and merges that make the areas
// cover the range, the commit charge of the changed part, and the rewrite of present
// entries.
#include <gtest/gtest.h>

#include "host_errno_off.h"
#include "area_board.h"
#include "page_support.h"
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/percpu_counter.h>
#include <krevo/sched.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/pgtable.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::check;
using area_test::entry;
using area_test::kBase;
using area_test::map_new;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = MAP_PRIVATE | MAP_ANONYMOUS;

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

unsigned long map(filp* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags) {
  return vm_mmap(f, addr, len, prot, flags | (addr ? MAP_FIXED : 0), 0);
}

// Bad requests fail in the checks' order and change nothing; a hole in the range keeps
// what was changed before it.
KERNEL_TEST_ON(AreaBoard, Mprotect, ChecksAndHoles) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  ASSERT_EQ(map(nullptr, kBase, 2 * P, PROT_READ, A), kBase);
  ASSERT_EQ(map(nullptr, kBase + 2 * P, 2 * P, PROT_READ | PROT_EXEC, A), kBase + 2 * P);
  ASSERT_EQ(map(nullptr, kBase + 6 * P, 2 * P, PROT_READ, A), kBase + 6 * P);
  ASSERT_EQ(m->map_count, 3);
  constexpr unsigned long GD = 0x01000000, GU = 0x02000000;
  struct Case {
    const char* what;
    unsigned long start, len, prot;
    long want;
  } const cases[] = {
      {"both grows bits", kBase, P, PROT_READ | GD | GU, -EINVAL},
      {"unaligned start", kBase + 1, P, PROT_READ, -EINVAL},
      {"a length of 0", kBase + 1, 0, PROT_READ, -EINVAL},
      {"a length of 0, aligned", kBase, 0, 0x80, 0},
      {"wrapping", kBase, 0xFFFFF000ul, PROT_READ, -ENOMEM},
      {"an unknown bit before an unmapped start", 0x70000000, P, 0x80, -EINVAL},
      {"an unmapped start", 0x70000000, P, PROT_READ, -ENOMEM},
      {"a start in a hole", kBase + 4 * P, P, PROT_READ, -ENOMEM},
      {"grows-up", kBase, P, PROT_READ | GU, -EINVAL},
      {"grows-down on an area that is no stack", kBase + P, P, PROT_READ | GD, -EINVAL},
      {"grows-down with the area above the range", kBase + 4 * P, P, PROT_READ | GD, -ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.want);
    EXPECT_EQ(m->map_count, 3);
    EXPECT_EQ(m->mmap->flags & VM_WRITE, 0u);
  }
  // A killable wait for the mapping lock ends on a kill, after the checks that need no
  // lock and before those that do.
  down_read(&m->mmap_sem);
  sigaddset(&current->pending.signal, SIGKILL);
  current_thread_info()->flags |= 1u << TIF_SIGPENDING;
  EXPECT_EQ(sys_mprotect(kBase, P, PROT_READ | PROT_WRITE), -EINTR);
  EXPECT_EQ(sys_mprotect(kBase + 1, P, PROT_READ), -EINVAL) << "checked before the lock";
  EXPECT_EQ(sys_mprotect(0x70000000, P, PROT_READ), -EINTR) << "the area is looked up under the lock";
  current_thread_info()->flags &= ~(1u << TIF_SIGPENDING);
  sigdelset(&current->pending.signal, SIGKILL);
  up_read(&m->mmap_sem);
  EXPECT_EQ(m->mmap->flags & VM_WRITE, 0u);

  // A range over two touching areas changes both (and they merge); the hole after them
  // ends the call with -12, the change made before it stays.
  EXPECT_EQ(sys_mprotect(kBase + P, 7 * P, PROT_READ | PROT_WRITE | 0x10), -ENOMEM);
  vm_area_struct* v = find_vma(m, kBase + P);
  EXPECT_EQ(v->start, kBase + P);
  EXPECT_EQ(v->end, kBase + 4 * P);
  EXPECT_EQ(v->flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_WRITE);
  EXPECT_EQ(find_vma(m, kBase + 6 * P)->flags & VM_WRITE, 0u);
  EXPECT_EQ(m->map_count, 3);
  EXPECT_EQ(check(m), "");
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// The middle of a read-only private file area made writable: three areas, the middle one
// charged and accounted alone; made read-only again it keeps "account", so it stays apart.
KERNEL_TEST_ON(AreaBoard, Mprotect, ChargesTheChangedPartOnly) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  filp* f = area_test::test_file(FM_READ);
  unsigned long a = vm_mmap(f, 0, 6 * P, PROT_READ, MAP_PRIVATE, 0);
  ASSERT_EQ(a, kBase);
  s64 base = committed();
  EXPECT_EQ(sys_mprotect(a + 2 * P, 2 * P, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(m->map_count, 3);
  EXPECT_EQ(committed() - base, 2);
  vm_area_struct* mid = find_vma(m, a + 2 * P);
  EXPECT_EQ(mid->start, a + 2 * P);
  EXPECT_EQ(mid->end, a + 4 * P);
  EXPECT_EQ(mid->page_offset, 2u);
  EXPECT_TRUE(mid->flags & VM_ACCOUNT);
  EXPECT_FALSE(mid->prev->flags & VM_ACCOUNT);
  EXPECT_FALSE(mid->next->flags & VM_ACCOUNT);
  EXPECT_EQ(sys_mprotect(a + 2 * P, 2 * P, PROT_READ), 0);
  EXPECT_EQ(m->map_count, 3);
  EXPECT_EQ(committed() - base, 2) << "the charge stays with the area";
  EXPECT_EQ(check(m), "");

  // A shared mapping of a file open for reading only may not be made writable.
  unsigned long s = vm_mmap(f, 0, P, PROT_READ, MAP_SHARED, 0);
  ASSERT_LT(s, TASK_SIZE);
  EXPECT_EQ(sys_mprotect(s, P, PROT_READ | PROT_WRITE), -EACCES);
  EXPECT_EQ(do_munmap(m, a, 6 * P), 0);
  EXPECT_EQ(committed(), base);
  fput(f);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// Grows-down extends a change down to the start of a stack area.
KERNEL_TEST_ON(AreaBoard, Mprotect, GrowsDownToTheStackStart) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  ASSERT_EQ(map(nullptr, kBase, 4 * P, PROT_READ | PROT_WRITE, A | MAP_GROWSDOWN), kBase);
  EXPECT_EQ(sys_mprotect(kBase + 2 * P, P, PROT_READ | 0x01000000), 0);
  EXPECT_EQ(m->map_count, 2);
  vm_area_struct* v = find_vma(m, kBase);
  EXPECT_EQ(v->start, kBase);
  EXPECT_EQ(v->end, kBase + 3 * P);
  EXPECT_EQ(v->flags & VM_WRITE, 0u);
  EXPECT_TRUE(v->next->flags & VM_WRITE);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// Present entries keep frame, cache attribute, accessed and modified and take the rest
// from the new protection; empty and swap entries are left alone; nothing present,
// nothing rewritten.
KERNEL_TEST_ON(AreaBoard, Mprotect, RewritesPresentEntries) {
  cpu_probe();
  cpu_cache_init();  // the protections of new entries
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  ASSERT_EQ(map(nullptr, kBase, 4 * P, PROT_READ | PROT_WRITE, A), kBase);
  vm_area_struct* v = find_vma(m, kBase);
  page* pg = map_new(v, kBase);
  pte_t* swap = area_test::entry_of(m, kBase + 2 * P);
  swap->pte = 0xA300;  // a swap entry
  const u32 old = entry(m, kBase);
  EXPECT_EQ(change_protection(v, kBase + P, kBase + 2 * P, 0, 0, 0), 0u) << "nothing present there";
  EXPECT_EQ(sys_mprotect(kBase, 4 * P, PROT_READ), 0);
  const u32 ro = v->hw_prot;
  ASSERT_NE(ro & _PAGE_PRESENT, 0u);
  EXPECT_EQ(entry(m, kBase), (old & 0xFFFFFE0Cu) | (ro & 0x1F3u));
  EXPECT_EQ(entry(m, kBase) & (_PAGE_WRITE | _PAGE_DIRTY), 0u);
  EXPECT_EQ(entry(m, kBase + 2 * P), 0xA300u);
  EXPECT_EQ(entry(m, kBase + P), 0u);
  // A dirty-accountable rewrite makes a modified entry writable again.
  EXPECT_EQ(change_protection(v, kBase, kBase + P, ro | _PAGE_WRITE, 1, 0), 1u);
  EXPECT_EQ(entry(m, kBase) & (_PAGE_WRITE | _PAGE_DIRTY), _PAGE_WRITE | _PAGE_DIRTY);
  swap->pte = 0;
  EXPECT_EQ(do_munmap(m, kBase, 4 * P), 0);
  EXPECT_EQ(page_count(pg), 1);
  put_page(pg);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

}  // namespace

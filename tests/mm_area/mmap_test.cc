// Creating mappings: the checks of do_mmap in their order with the MIPS error numbers,
// the area flags and charges of good requests, the data-limit rule and its one message,
// the failing file mapping operation (which returns its commit charge), the protections,
// and the overcommit modes, reserves and settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "host_errno_off.h"
#include "area_board.h"
#include "kernel_memory.h"
#include "log_capture.h"
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mount.h>
#include <krevo/percpu_counter.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/swap.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>
#include <krevo/uaccess.h>
#include <krevo/vmstat.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/pgtable.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::check;
using area_test::kBase;

namespace {

constexpr unsigned long P = PAGE_SIZE;

long err(unsigned long v) { return static_cast<long>(v); }

unsigned long mmap_call(filp* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                        unsigned long pgoff, unsigned long* populate = nullptr) {
  unsigned long pop;
  WriteSemGuard g(current->mm->mmap_sem);
  return do_mmap(f, addr, len, prot, flags, 0, pgoff, populate ? populate : &pop);
}

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

void drop_capabilities() {
  cred* n = prepare_creds();
  n->cap_effective = CAP_EMPTY_SET;
  ASSERT_EQ(commit_creds(n), 0);
}

KERNEL_TEST_ON(AreaBoard, Mmap, ChecksInTheirOrder) {
  filp* rw = area_test::test_file(FM_READ | FM_WRITE);
  filp* ro = area_test::test_file(FM_READ);
  filp* wo = area_test::test_file(FM_WRITE);
  filp* none = area_test::test_file(FM_READ | FM_WRITE, false);
  filp* append = area_test::test_file(FM_READ | FM_WRITE);
  file_inode(append)->i_flags |= S_APPEND;
  constexpr unsigned long A = MAP_PRIVATE | MAP_ANONYMOUS, R = PROT_READ, RW = PROT_READ | PROT_WRITE;
  struct Case {
    const char* what;
    filp* f;
    unsigned long addr, len, prot, flags, pgoff;
    long want;
  } const cases[] = {
      {"a zero length", nullptr, 0, 0, R, A, 0, -EINVAL},
      {"a length that wraps when rounded", nullptr, 0, 0xFFFFF001, R, A, 0, -ENOMEM},
      {"a page offset that wraps", rw, 0, 2 * P, R, MAP_PRIVATE, 0xFFFFFFFF, -EOVERFLOW},
      {"longer than user space", nullptr, 0, 0x80001000, R, A, 0, -ENOMEM},
      {"a fixed mapping past user space", nullptr, 0x7FFFF000, 2 * P, R, A | MAP_FIXED, 0, -EINVAL},
      {"shared writable on a file not open for writing", ro, 0, P, RW, MAP_SHARED, 0, -EACCES},
      {"shared on an append-only file open for writing", append, 0, P, R, MAP_SHARED, 0, -EACCES},
      {"a file not open for reading", wo, 0, P, R, MAP_PRIVATE, 0, -EACCES},
      {"a file without a mapping operation", none, 0, P, R, MAP_PRIVATE, 0, -ENODEV},
      {"a growing-down file mapping", rw, 0, P, R, MAP_PRIVATE | MAP_GROWSDOWN, 0, -EINVAL},
      {"a file mapping of no type", rw, 0, P, R, 0x3, 0, -EINVAL},
      {"a shared growing-down anonymous mapping", nullptr, 0, P, R, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0,
       -EINVAL},
      {"an anonymous mapping of no type", nullptr, 0, P, R, 0x3 | MAP_ANONYMOUS, 0, -EINVAL},
      {"shared anonymous memory has no object yet", nullptr, 0, P, RW, MAP_SHARED | MAP_ANONYMOUS, 0, -ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(err(mmap_call(c.f, c.addr, c.len, c.prot, c.flags, c.pgoff)), c.want);
  }
  EXPECT_EQ(area_test::mm()->map_count, 0);

  // A no-exec mount: exec refused, else "mayexec" taken away.
  vfsmount* mnt = rw->path.mnt;
  mnt->mnt_flags |= MNT_NOEXEC;
  EXPECT_EQ(err(mmap_call(rw, 0, P, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0)), -EPERM);
  unsigned long a = mmap_call(rw, 0, P, PROT_READ, MAP_PRIVATE, 0);
  ASSERT_FALSE(IS_ERR_VALUE(a));
  EXPECT_FALSE(find_vma(area_test::mm(), a)->flags & VM_MAYEXEC);
  mnt->mnt_flags &= ~MNT_NOEXEC;

  // More areas than the limit.
  sysctl_max_map_count = 0;
  EXPECT_EQ(err(mmap_call(nullptr, 0, P, PROT_READ, A, 0)), -ENOMEM);
  sysctl_max_map_count = 65530;

  // The write counts: a file open for writing cannot be mapped deny-write, and a file
  // whose writers are denied cannot be mapped shared.
  atomic_set(&file_inode(rw)->i_writecount, 1);
  EXPECT_EQ(err(mmap_call(rw, 0, P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 0)), -ETXTBSY);
  EXPECT_EQ(atomic_read(&file_inode(rw)->i_writecount), 1);
  atomic_set(&file_inode(rw)->i_writecount, 0);
  rw->mapping->i_mmap_writable.store(-1);
  EXPECT_EQ(err(mmap_call(rw, 0, P, PROT_READ, MAP_SHARED, 0)), -EPERM);
  EXPECT_EQ(rw->mapping->i_mmap_writable.load(), -1);
  rw->mapping->i_mmap_writable.store(0);
  unsigned long d = mmap_call(rw, 0, P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 0);
  ASSERT_FALSE(IS_ERR_VALUE(d));
  EXPECT_EQ(atomic_read(&file_inode(rw)->i_writecount), -1) << "held negative while the area exists";
  EXPECT_EQ(check(area_test::mm()), "");

  // The system call's own checks.
  EXPECT_EQ(sys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE, 40, 0), -EBADF);
  int fd = area_test::install(get_file(rw));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, static_cast<unsigned long>(fd), 0), -EINVAL);
  EXPECT_EQ(sys_mmap_pgoff(0, P, PROT_READ, A | MAP_HUGETLB, 0, 0), -EINVAL);
  long got = sys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, static_cast<unsigned long>(fd), 0);
  ASSERT_GT(got, 0);
  EXPECT_FALSE(find_vma(area_test::mm(), static_cast<unsigned long>(got))->flags & VM_DENYWRITE)
      << "the system call drops deny-write";

  // A killable wait for the mapping lock ends on a kill.
  down_read(&area_test::mm()->mmap_sem);
  sigaddset(&current->pending.signal, SIGKILL);
  current_thread_info()->flags |= 1u << TIF_SIGPENDING;
  EXPECT_EQ(err(vm_mmap_pgoff(nullptr, 0, P, PROT_READ, A, 0)), -EINTR);
  current_thread_info()->flags &= ~(1u << TIF_SIGPENDING);
  sigdelset(&current->pending.signal, SIGKILL);
  up_read(&area_test::mm()->mmap_sem);

  // Without privileges: a mapping below the minimum address, and locking.
  drop_capabilities();
  EXPECT_EQ(err(mmap_call(nullptr, 0, P, PROT_READ, A | MAP_FIXED, 0)), -EPERM);
  current->signal->rlim[RLIMIT_MEMLOCK] = {0, 0};
  EXPECT_EQ(err(mmap_call(nullptr, 0, P, PROT_READ, A | MAP_LOCKED, 0)), -EPERM);
  current->signal->rlim[RLIMIT_MEMLOCK] = {P, P};
  EXPECT_EQ(err(mmap_call(nullptr, 0, 2 * P, PROT_READ, A | MAP_LOCKED, 0)), -EAGAIN);
  unsigned long populate = 0;
  unsigned long l = mmap_call(nullptr, 0, P, PROT_READ, A | MAP_LOCKED, 0, &populate);
  ASSERT_FALSE(IS_ERR_VALUE(l));
  EXPECT_EQ(populate, P) << "a locked mapping is populated";
  EXPECT_EQ(area_test::mm()->locked_vm, 1u);
  for (filp* f : {rw, ro, wo, none, append}) fput(f);
}

KERNEL_TEST_ON(AreaBoard, Mmap, GoodRequestsAndTheirAreas) {
  mm_struct* m = area_test::mm();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  constexpr unsigned long A = MAP_PRIVATE | MAP_ANONYMOUS;
  // A hint below the minimum address is raised to it.
  unsigned long low = mmap_call(nullptr, 0x100, P, PROT_READ, A, 0);
  EXPECT_EQ(low, kBase) << "0x100 rounds down to no hint: the search places it";
  mmap_min_addr = 0x10000;
  EXPECT_EQ(mmap_call(nullptr, 0x2000, P, PROT_READ, A, 0), 0x10000u) << "a hint below the minimum is raised";
  mmap_min_addr = 4096;
  // Private writable anonymous memory is charged; with no-reserve it is not, unless the
  // mode is 2.
  s64 c0 = committed();
  unsigned long a = mmap_call(nullptr, 0, 3 * P, PROT_READ | PROT_WRITE, A, 0);
  EXPECT_EQ(committed() - c0, 3);
  EXPECT_TRUE(find_vma(m, a)->flags & VM_ACCOUNT);
  unsigned long b = mmap_call(nullptr, 0, 2 * P, PROT_READ | PROT_WRITE, A | MAP_NORESERVE, 0);
  EXPECT_EQ(committed() - c0, 3);
  EXPECT_EQ(find_vma(m, b)->flags & (VM_ACCOUNT | VM_NORESERVE), VM_NORESERVE);
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  sysctl_overcommit_kbytes = 1ul << 30;
  unsigned long c = mmap_call(nullptr, 0, 2 * P, PROT_READ | PROT_WRITE, A | MAP_NORESERVE, 0);
  EXPECT_EQ(committed() - c0, 5) << "mode 2 ignores no-reserve";
  EXPECT_EQ(find_vma(m, c)->flags & (VM_ACCOUNT | VM_NORESERVE), VM_ACCOUNT);
  sysctl_overcommit_kbytes = 0;
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;

  // Two adjacent anonymous private mappings with equal protections are one area.
  area_test::new_mm();
  m = area_test::mm();
  unsigned long x = mmap_call(nullptr, kBase, 2 * P, PROT_READ, A | MAP_FIXED, 0);
  unsigned long y = mmap_call(nullptr, kBase + 2 * P, 2 * P, PROT_READ, A | MAP_FIXED, 0);
  EXPECT_EQ(x, kBase);
  EXPECT_EQ(y, kBase + 2 * P);
  EXPECT_EQ(m->map_count, 1);
  EXPECT_EQ(m->total_vm, 4u);
  EXPECT_EQ(m->data_vm, 0u) << "read-only: not data";

  // A read-only file mapped shared: "mayshare", neither "shared" nor "maywrite".
  filp* ro = area_test::test_file(FM_READ);
  unsigned long s = mmap_call(ro, 0, P, PROT_READ, MAP_SHARED, 5);
  ASSERT_FALSE(IS_ERR_VALUE(s));
  vm_area_struct* v = find_vma(m, s);
  EXPECT_EQ(v->flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_MAYSHARE);
  EXPECT_EQ(v->page_offset, 5u);
  EXPECT_EQ(v->file, ro);
  EXPECT_EQ(area_test::mmap_script().calls, 1);
  // The counters by kind.
  unsigned long e = mmap_call(nullptr, 0, P, PROT_READ | PROT_EXEC, A, 0);
  unsigned long w = mmap_call(nullptr, 0, 2 * P, PROT_READ | PROT_WRITE, A, 0);
  ASSERT_FALSE(IS_ERR_VALUE(e) || IS_ERR_VALUE(w));
  EXPECT_EQ(m->exec_vm, 1u);
  EXPECT_EQ(m->data_vm, 2u);
  EXPECT_EQ(check(m), "");
  fput(ro);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// The data limit: a soft limit of 0 lets data mappings within the hard limit through
// silently; beyond it the message comes once.
KERNEL_TEST_ON(AreaBoard, Mmap, DataLimit) {
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  constexpr unsigned long A = MAP_PRIVATE | MAP_ANONYMOUS, RW = PROT_READ | PROT_WRITE;
  LogCapture log;
  current->signal->rlim[RLIMIT_DATA] = {0, 4 * P};
  EXPECT_FALSE(IS_ERR_VALUE(mmap_call(nullptr, 0, 3 * P, RW, A, 0)));
  EXPECT_EQ(log.text(), "");
  current->signal->rlim[RLIMIT_DATA] = {4 * P, 4 * P};
  EXPECT_EQ(err(mmap_call(nullptr, 0, 2 * P, RW, A, 0)), -ENOMEM);
  EXPECT_EQ(err(mmap_call(nullptr, 0, 2 * P, RW, A, 0)), -ENOMEM);
  std::string want = std::string("mmap: ") + current->comm + " (" + std::to_string(current->pid) +
                     "): VmData 20480 exceed data ulimit 16384. Update limits or use boot option ignore_rlimit_data.\n";
  EXPECT_EQ(log.text(), want) << "once";
  EXPECT_FALSE(IS_ERR_VALUE(mmap_call(nullptr, 0, 2 * P, PROT_READ, A, 0))) << "not a data mapping";
  ignore_rlimit_data = true;
  EXPECT_FALSE(IS_ERR_VALUE(mmap_call(nullptr, 0, 2 * P, RW, A, 0)));
  ignore_rlimit_data = false;
  current->signal->rlim[RLIMIT_AS] = {8 * P, 8 * P};
  EXPECT_EQ(err(mmap_call(nullptr, 0, 2 * P, PROT_READ, A, 0)), -ENOMEM) << "the address-space limit";
  current->signal->rlim[RLIMIT_AS] = current->signal->rlim[RLIMIT_DATA] = {RLIM_INFINITY, RLIM_INFINITY};
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

// A failing file mapping operation: the error, no area, the counters as they were, and
// the commit charge returned (every other failure after the charge returns it too).
KERNEL_TEST_ON(AreaBoard, Mmap, FailedMappingOperationReturnsItsCharge) {
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  filp* f = area_test::test_file(FM_READ | FM_WRITE);
  long refs = f->refcount.load();
  area_test::mmap_script().error = -ENODEV;
  s64 before = committed();
  EXPECT_EQ(err(mmap_call(f, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_DENYWRITE, 0)), -ENODEV);
  EXPECT_EQ(committed(), before);
  EXPECT_EQ(area_test::mm()->map_count, 0);
  EXPECT_EQ(area_test::mm()->total_vm, 0u);
  EXPECT_EQ(atomic_read(&file_inode(f)->i_writecount), 0);
  EXPECT_EQ(f->refcount.load(), refs);
  area_test::mmap_script().error = 0;

  // An operation that moves the area: one warning, the area where it now is.
  area_test::mmap_script().move_start = static_cast<long>(P);
  LogCapture log;
  unsigned long a = mmap_call(f, kBase + 16 * P, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0);
  EXPECT_EQ(a, kBase + 17 * P);
  EXPECT_NE(log.text().find("mm/mmap.cc:1682"), std::string::npos) << log.text();
  area_test::mmap_script().move_start = 0;
  EXPECT_EQ(check(area_test::mm()), "");
  fput(f);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

KERNEL_TEST_ON(AreaBoard, Protections, TableAndCacheAttributes) {
  unsigned long saved[16];
  std::memcpy(saved, protection_map, sizeof saved);
  for (unsigned i = 0; i < 16; i++) protection_map[i] = 0x100u * i | 0x600u;  // cacheable attribute 3
  u32 saved_wc = boot_cpu_data().writecombine;
  boot_cpu_data().writecombine = 7u << _CACHE_SHIFT;
  EXPECT_EQ(vm_get_page_prot(VM_READ | VM_SHARED | VM_MAYREAD), protection_map[9]);
  struct {
    u32 old;
    unsigned long flags;
    u32 want;
  } const cases[] = {
      {0x600, VM_READ, static_cast<u32>(protection_map[1])},
      {0xE00, VM_WRITE, static_cast<u32>((protection_map[2] & ~0xE00ul) | 0xE00)},  // write-combining kept
      {0x400, VM_READ | VM_WRITE, static_cast<u32>((protection_map[3] & ~0xE00ul) | 0x400)},  // uncached kept
  };
  for (const auto& c : cases) EXPECT_EQ(vm_pgprot_modify(c.old, c.flags), c.want) << c.old;
  boot_cpu_data().writecombine = 2u << _CACHE_SHIFT;  // the same value as uncached: uncached wins
  EXPECT_EQ(vm_pgprot_modify(0x400, VM_READ), static_cast<u32>((protection_map[1] & ~0xE00ul) | 0x400));
  boot_cpu_data().writecombine = saved_wc;
  std::memcpy(protection_map, saved, sizeof saved);
}

// --- Overcommit ------------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Overcommit, ThreeModes) {
  unsigned long saved_ram = totalram_pages, saved_reserve = totalreserve_pages;
  unsigned long saved_admin = sysctl_admin_reserve_kbytes, saved_user = sysctl_user_reserve_kbytes;
  // Exact central values: no per-processor batching.
  s32 saved_batch = vm_committed_as_batch;
  vm_committed_as_batch = 0;
  s64 base = committed();
  // Mode 1: everything is allowed, and counted.
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  EXPECT_EQ(__vm_enough_memory(nullptr, 1l << 28, 0), 0);
  EXPECT_EQ(committed() - base, 1l << 28);
  vm_unacct_memory(1l << 28);
  // Mode 2: ratio 50 of 1000 pages, no swap.
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  sysctl_overcommit_ratio = 50;
  totalram_pages = 1000;
  sysctl_admin_reserve_kbytes = 400;  // 100 pages
  sysctl_user_reserve_kbytes = 200;   // 50 pages
  EXPECT_EQ(vm_commit_limit(), 500u);
  vm_unacct_memory(base);  // count from zero
  EXPECT_EQ(__vm_enough_memory(nullptr, 499, 1), 0) << "an administrator: below 500";
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), -ENOMEM) << "500 is not below 500";
  EXPECT_EQ(committed(), 499);
  vm_unacct_memory(499);
  EXPECT_EQ(__vm_enough_memory(nullptr, 399, 0), 0);
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 0), -ENOMEM) << "less the admin reserve";
  vm_unacct_memory(399);
  mm_struct* m = area_test::mm();
  m->total_vm = 3200;  // 100 pages of it, more than the user reserve
  EXPECT_EQ(__vm_enough_memory(m, 349, 0), 0);
  EXPECT_EQ(__vm_enough_memory(m, 1, 0), -ENOMEM) << "less the user reserve";
  vm_unacct_memory(349);
  m->total_vm = 320;  // 10 pages
  EXPECT_EQ(__vm_enough_memory(m, 389, 0), 0);
  vm_unacct_memory(389);
  m->total_vm = 0;
  sysctl_overcommit_kbytes = 800;  // 200 pages, in place of the ratio
  EXPECT_EQ(vm_commit_limit(), 200u);
  sysctl_overcommit_kbytes = 0;
  // Mode 0: what could be found now, not what is committed.
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  totalreserve_pages = 1ul << 30;
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), -ENOMEM);
  totalreserve_pages = 0;
  EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), 0);
  vm_unacct_memory(1);
  EXPECT_EQ(committed(), 0);
  vm_unacct_memory(-base);
  vm_committed_as_batch = saved_batch;
  totalram_pages = saved_ram;
  totalreserve_pages = saved_reserve;
  sysctl_admin_reserve_kbytes = saved_admin;
  sysctl_user_reserve_kbytes = saved_user;
}

int write_setting(ctl_table* t, const char* text) {
  size_t n = std::strlen(text);
  char* buf = static_cast<char*>(krevo_test::arena_alloc(n + 1));
  std::memcpy(buf, text, n + 1);
  loff_t pos = 0;
  mm_segment_t fs = get_fs();
  set_fs(KERNEL_DS);
  int ret = t->proc_handler(t, 1, buf, &n, &pos);
  set_fs(fs);
  krevo_test::arena_free(buf);
  return ret;
}

KERNEL_TEST_ON(AreaBoard, Overcommit, RatioAndKbytesClearEachOther) {
  sysctl_overcommit_ratio = 50;
  sysctl_overcommit_kbytes = 0;
  EXPECT_EQ(write_setting(&overcommit_kbytes_table, "4096"), 0);
  EXPECT_EQ(sysctl_overcommit_kbytes, 4096u);
  EXPECT_EQ(sysctl_overcommit_ratio, 0);
  EXPECT_NE(write_setting(&overcommit_ratio_table, "x"), 0);
  EXPECT_EQ(sysctl_overcommit_kbytes, 4096u) << "a failed write changes neither";
  EXPECT_EQ(write_setting(&overcommit_ratio_table, "30"), 0);
  EXPECT_EQ(sysctl_overcommit_ratio, 30);
  EXPECT_EQ(sysctl_overcommit_kbytes, 0u);
  EXPECT_NE(write_setting(&overcommit_kbytes_table, "-"), 0);
  EXPECT_EQ(sysctl_overcommit_ratio, 30);
  sysctl_overcommit_ratio = 50;
}

KERNEL_TEST_ON(AreaBoard, Overcommit, ReservesAtStartUp) {
  unsigned long free_kb = global_page_state(NR_FREE_PAGES) * 4;
  EXPECT_EQ(init_user_reserve(), 0);
  EXPECT_EQ(init_admin_reserve(), 0);
  EXPECT_EQ(sysctl_user_reserve_kbytes, std::min(free_kb / 32, 131072ul));
  EXPECT_EQ(sysctl_admin_reserve_kbytes, std::min(free_kb / 32, 8192ul));
  EXPECT_EQ(init_reserve_notifier(), 0);
  EXPECT_EQ(vm_mmap(nullptr, 0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 100), static_cast<unsigned long>(-EINVAL));
}

}  // namespace

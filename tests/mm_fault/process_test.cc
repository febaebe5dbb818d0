// Families of MIPS processes on both processors: each family's first process starts on
// a processor of its own from a kernel thread that gives itself an address space, loads
// the program into it and returns to user mode; from there every page comes in through
// user faults, and the processes fork, touch, unmap, remap, move their break and exit as
// their seed says. While they run (all stopped at once, twice) and after they have ended,
// every page's map count and references are recounted against the entries of every
// address space that maps it, and each space's resident count and page-table count
// against its tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "../task/task_support.h"
#include "fault_support.h"
#include "log_capture.h"
#include "../cpu/mips_elf.h"
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/swap.h>
#include <krevo/syscalls.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/kmap_coherent.h"
#include "asm/mmu_context.h"
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "asm/stackframe.h"
#include "asm/tlbex.h"
#include "asm/uaccess.h"
#include <krevo/uaccess.h>

namespace krevo {
mm_struct* mm_alloc();  // exec's new address space
}  // namespace krevo

using namespace krevo;

namespace {

constexpr unsigned long kImage = 0x00400000ul;  // where the program is linked
constexpr unsigned long kHeap = 0x00800000ul;   // the break's start
constexpr unsigned kFamilies = 2;  // one per processor
constexpr unsigned long kSteps = 400;

// What a family's first process starts with, and what it leaves for the test.
struct Launch {
  const cputest::ElfImage* img;
  unsigned long seed;
  unsigned cpu;
  volatile int go = 0;
  mm_struct* mm = nullptr;  // its first address space
  int pid = 0;
  task_struct* task = nullptr;
};

volatile unsigned g_wired;  // Wired once the TLB is set up: both processors keep it

// The TLB's start-up on the calling processor: the first one builds the generated
// handlers and reserves the coloured mappings' wired entries; the other takes the same
// page size, read and execute inhibit, and Wired.
void start_tlb(bool first) {
  if (first) {
    cpu_cache_init();  // the caches, and the protections of new entries
    tlb_init();
    kmap_coherent_init();
    bind_tlb_fault_gates();
    hw_unbind_gate(0x80000000u);
    exception_handlers[EXCCODE_MOD] = krevo_test::UserTask::addr(handle_tlbm);
    exception_handlers[EXCCODE_TLBL] = krevo_test::UserTask::addr(handle_tlbl);
    exception_handlers[EXCCODE_TLBS] = krevo_test::UserTask::addr(handle_tlbs);
    g_wired = read_c0_wired();
    return;
  }
  cpu_probe();
  cpu_cache_init_secondary();
  write_c0_pagemask(0);
  write_c0_pagegrain(read_c0_pagegrain() | 0xC0000000u);
  write_c0_wired(g_wired);
}

// What a kernel thread placed on one processor runs there.
struct OnCpu {
  unsigned cpu;
  void (*fn)(unsigned cpu);
  volatile int go = 0;
};

int run_on_cpu(void* arg) {
  auto* o = static_cast<OnCpu*>(arg);
  sched_test::sleep_until(&o->go);
  BUG_ON(smp_processor_id() != o->cpu);
  o->fn(o->cpu);
  do_exit(0);  // a kernel thread's return would leave for user mode
}

// Starts a kernel thread, places it on the processor while it sleeps, lets it run fn
// there and reaps it.
void on_cpu(unsigned cpu, void (*fn)(unsigned)) {
  OnCpu o{cpu, fn};
  int pid = kernel_thread(run_on_cpu, &o, SIGCHLD);
  BUG_ON(pid <= 0);
  task_struct* t;
  {
    RcuReadGuard rcu;
    t = find_task_by_vpid(pid);
  }
  BUG_ON(!t);
  task_test::run_until([&] { return READ_ONCE(t->state) == TASK_INTERRUPTIBLE && !READ_ONCE(t->on_cpu); });
  BUG_ON(set_cpus_allowed_ptr(t, cpumask_of(cpu)) != 0);
  o.go = 1;
  wake_up_process(t);
  int status = -1;
  BUG_ON(sys_wait4(pid, &status, 0, nullptr) != pid || status != 0);
}

// A kernel thread that becomes the family's first process: it waits until it is placed
// on its processor, takes a new address space as exec does, maps the program's image
// privately and copies it in, and leaves for the program's entry.
int become_process(void* arg) {
  auto* l = static_cast<Launch*>(arg);
  sched_test::sleep_until(&l->go);
  BUG_ON(smp_processor_id() != l->cpu);
  // Its children go wherever the scheduler places them.
  BUG_ON(set_cpus_allowed_ptr(current, cpu_possible_mask) != 0);
  mm_struct* mm = mm_alloc();
  BUG_ON(!mm);
  task_lock(current);
  mm_struct* borrowed = current->active_mm;
  current->mm = current->active_mm = mm;
  activate_mm(borrowed, mm);
  vmacache_flush(current);
  task_unlock(current);
  current->flags &= ~PF_KTHREAD;
  set_fs(USER_DS);
  arch_pick_mmap_layout(mm);
  mm->start_data = mm->end_data = mm->start_brk = mm->brk = kHeap;
  l->mm = mm;
  unsigned long end = kImage;
  for (const auto& s : l->img->segs) end = std::max<unsigned long>(end, s.vaddr + s.bytes.size());
  end = PAGE_ALIGN(end);
  BUG_ON(end > kHeap);
  BUG_ON(vm_mmap(nullptr, kImage, end - kImage, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != kImage);
  for (const auto& s : l->img->segs) {
    void* buf = kmalloc(s.bytes.size(), GFP_KERNEL);
    BUG_ON(!buf);
    std::memcpy(buf, s.bytes.data(), s.bytes.size());
    BUG_ON(copy_to_user(reinterpret_cast<void __user*>(s.vaddr), buf, s.bytes.size()) != 0);
    kfree(buf);
  }
  BUG_ON(__put_user(static_cast<u32>(l->seed), reinterpret_cast<u32 __user*>(l->img->sym("seed"))) != 0);
  BUG_ON(__put_user(static_cast<u32>(kSteps), reinterpret_cast<u32 __user*>(l->img->sym("steps"))) != 0);
  flush_icache_range(kImage, end);
  // The frame the thread was made with keeps its interrupt mask for user mode.
  start_thread(current_user_frame(), l->img->entry, 0);
  return 0;
}

// Every address space reachable from the roots through the anon_vma families of their
// areas: the spaces of exited processes are kept (teardown at the last user is not
// there yet), and they still map pages they share with the living.
std::set<mm_struct*> all_spaces(const std::vector<mm_struct*>& roots) {
  std::set<mm_struct*> seen;
  std::vector<mm_struct*> work(roots);
  while (!work.empty()) {
    mm_struct* m = work.back();
    work.pop_back();
    if (!seen.insert(m).second) continue;
    for (vm_area_struct* v = m->mmap; v; v = v->next) {
      anon_vma_chain* c;
      list_for_each_entry(c, &v->anon_chains, same_vma) {
        anon_vma_chain* other;
        anon_vma_interval_tree_foreach(other, &c->anon_vma->rb_root_, 0, ~0ul) work.push_back(other->vma->owner);
      }
    }
  }
  return seen;
}

// The recount: every page's map count and references against the entries that map it,
// each space's resident and page-table counts against its tables. What differs, or an
// empty string; the spaces and pages seen.
// A list of differences that names the first few and counts the rest.
struct Differences {
  std::string text;
  unsigned n = 0;
  Differences& operator+=(const std::string& what) {
    if (n++ < 8) text += what;
    return *this;
  }
  std::string str() const { return n > 8 ? text + "and " + std::to_string(n - 8) + " more" : text; }
};

std::string recount(const std::set<mm_struct*>& spaces, size_t* pages) {
  std::map<page*, int> maps;
  std::set<page*> writable;
  Differences err;
  for (mm_struct* m : spaces) {
    int anon = 0, tables = 0;
    for (unsigned i = 0; i < USER_PTRS_PER_PGD; i++)
      if (!pgd_none(m->pgd + i)) tables++;
    for (vm_area_struct* v = m->mmap; v; v = v->next)
      for (unsigned long a = v->start; a < v->end; a += PAGE_SIZE) {
        pgd_t* slot = pgd_offset(m, a);
        if (pgd_none(slot)) continue;
        pte_t e = *pte_offset_map(slot, a);
        if (!pte_present(e)) {
          if (!pte_none(e)) err += "an entry neither present nor empty; ";
          continue;
        }
        if (e.pte & _PAGE_GLOBAL) err += "a global entry; ";
        page* pg = vm_normal_page(v, a, e);
        if (!pg) continue;
        if (!PageAnon(pg)) err += "a page that is not anonymous; ";
        maps[pg]++;
        anon++;
        if (pte_write(e) || (e.pte & _PAGE_DIRTY)) writable.insert(pg);
      }
    if (anon != atomic_read(&m->rss_stat[MM_ANONPAGES]))
      err += "resident count " + std::to_string(atomic_read(&m->rss_stat[MM_ANONPAGES])) + " for " +
             std::to_string(anon) + " entries; ";
    if (atomic_read(&m->rss_stat[MM_FILEPAGES]) || atomic_read(&m->rss_stat[MM_SWAPENTS]))
      err += "file or swap counts moved; ";
    if (tables != atomic_read(&m->nr_ptes))
      err += "page-table count " + std::to_string(atomic_read(&m->nr_ptes)) + " for " + std::to_string(tables) +
             " tables; ";
  }
  for (auto& [pg, n] : maps) {
    if (n > 1 && writable.count(pg)) err += "a page of " + std::to_string(n) + " entries mapped writable; ";
    if (page_mapcount(pg) != n)
      err += "map count " + std::to_string(page_mapcount(pg)) + " for " + std::to_string(n) + " entries; ";
    if (page_count(pg) != n)
      err += "references " + std::to_string(page_count(pg)) + " for " + std::to_string(n) + " entries; ";
  }
  *pages = maps.size();
  return err.str();
}

// A word of an address space, read through its page tables (0 where nothing is mapped).
u32 user_word(mm_struct* m, unsigned long addr) {
  pgd_t* slot = pgd_offset(m, addr);
  if (pgd_none(slot)) return 0;
  pte_t e = *pte_offset_map(slot, addr);
  if (!pte_present(e)) return 0;
  return static_cast<u32*>(page_address(pfn_to_page(pte_pfn(e))))[(addr & (PAGE_SIZE - 1)) / 4];
}

bool user_process(task_struct* p) { return p->mm && !(p->flags & PF_KTHREAD); }

// Stops every user process (a process forked meanwhile gets its stop too), waits until
// all are stopped and every exiting one has finished with its space, and returns how
// many are stopped.
int stop_all() {
  for (;;) {
    int running = 0, stopped = 0;
    {
      RcuReadGuard rcu;
      task_struct* p;
      for_each_process(p) {
        // A process on its way out may be tearing its space down (it has already let go
        // of it): wait until it is a zombie.
        if (!(p->flags & PF_KTHREAD) && (p->flags & PF_EXITING) && !READ_ONCE(p->exit_state)) {
          running++;
          continue;
        }
        if (!user_process(p)) continue;
        if (READ_ONCE(p->state) & __TASK_STOPPED) {
          stopped++;
          continue;
        }
        running++;
        (void)send_sig(SIGSTOP, p, 1);
      }
    }
    if (!running) return stopped;
    schedule_timeout_uninterruptible(1);
  }
}

void continue_all() {
  RcuReadGuard rcu;
  task_struct* p;
  for_each_process(p)
    if (user_process(p)) (void)send_sig(SIGCONT, p, 1);
}

// Both processors' add vectors hand their pages to the lists, dropping the references
// they hold.
void drain_adds() {
  for (int c = 0; c < 2; c++) lru_add_drain_cpu(c);
}

}  // namespace

class ProcessFamilies : public ::testing::TestWithParam<unsigned long> {};

TEST_P(ProcessFamilies, RandomForkFaultUnmapBrkExitRecountedWhileRunningAndAfter) {
  const cputest::ElfImage img = cputest::read_elf(std::string(KREVO_MM_FAULT_PROGS) + "/u_procs.elf");
  ASSERT_NE(img.sym("seed"), 0u);
  ASSERT_NE(img.sym("stops"), 0u);
  krevo_test::KernelEnv env(krevo_test::UserTask::board());
  task_test::with_kthreadd(env, [&] {
    vm_area_cache_init();
    anon_vma_init();
    mmap_init();
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    fault_test::colour_zero_pages();
    sched_test::init_smp();
    // Both processors' TLBs are set up before any process runs: the TLB is the core's,
    // and a processor whose Wired is still 0 would replace the coloured mappings' entries.
    on_cpu(0, [](unsigned) { start_tlb(true); });
    on_cpu(1, [](unsigned) { start_tlb(false); });

    LogCapture log;
    Launch launch[kFamilies];
    std::vector<mm_struct*> roots;
    for (unsigned f = 0; f < kFamilies; f++) {
      Launch& l = launch[f];
      l.img = &img;
      l.seed = GetParam() * (f + 1);
      l.cpu = f;
      l.pid = kernel_thread(become_process, &l, SIGCHLD);
      ASSERT_GT(l.pid, 0);
      {
        RcuReadGuard rcu;
        l.task = find_task_by_vpid(l.pid);
      }
      ASSERT_NE(l.task, nullptr);
      task_struct* t = l.task;
      // Placed while it sleeps: it wakes on its processor.
      task_test::run_until([&] { return READ_ONCE(t->state) == TASK_INTERRUPTIBLE && !READ_ONCE(t->on_cpu); });
      ASSERT_EQ(set_cpus_allowed_ptr(t, cpumask_of(l.cpu)), 0);
      l.go = 1;
      wake_up_process(t);
      task_test::run_until([&] { return READ_ONCE(l.mm) != nullptr; });
      // Held, so that the first space outlives its process for the checks after the end.
      atomic_inc(&l.mm->mm_users);
      roots.push_back(l.mm);
    }

    // While they run: each time both first processes have stopped themselves, everything
    // else is stopped too and recounted.
    const unsigned long stops = img.sym("stops");
    for (u32 round = 1; round <= 2; round++) {
      task_test::run_until([&] {
        for (const Launch& l : launch)
          if (user_word(l.mm, stops) != round || !(READ_ONCE(l.task->state) & __TASK_STOPPED)) return false;
        return true;
      });
      int n = stop_all();
      drain_adds();
      size_t pages = 0;
      EXPECT_EQ(recount(all_spaces(roots), &pages), "") << "round " << round << ", " << n << " processes";
      EXPECT_GT(pages, 0u);
      continue_all();
    }

    const unsigned long bad = img.sym("first_bad");
    for (const Launch& l : launch) {
      int status = -1;
      EXPECT_EQ(sys_wait4(l.pid, &status, 0, nullptr), l.pid);
      EXPECT_EQ(status, 0) << "family " << l.cpu << " (1: a page came back wrong, 2: a call failed, 4: a child "
                           << "failed; a signal in the low bits): first wrong word at " << std::hex
                           << user_word(l.mm, bad) << ", due " << user_word(l.mm, bad + 4) << ", found "
                           << user_word(l.mm, bad + 8) << std::dec << ", step " << user_word(l.mm, bad + 12)
                           << "\n"
                           << log.text();
    }

    // After the end: the forked spaces go with their last users, and the pages' map
    // counts and references of the held first spaces (and of any space still on its way
    // out) show no trace of those gone; dropping the hold tears the first ones down too.
    drain_adds();
    std::set<mm_struct*> spaces = all_spaces(roots);
    size_t pages = 0;
    EXPECT_EQ(recount(spaces, &pages), "");
    for (mm_struct* r : roots) EXPECT_EQ(spaces.count(r), 1u);
    EXPECT_GT(pages, 0u);
    for (mm_struct* m : roots) mmput(m);
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProcessFamilies, ::testing::Values(0x2545F491ul, 0x9E3779B9ul, 0x6C8E9CF5ul));

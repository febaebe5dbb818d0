#include "krevo_test.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "host_errno_off.h"
#include "asm/bootinfo.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/thread_info.h"
#include <krevo/atomic.h>
#include <krevo/bootmem.h>
#include <krevo/cpumask.h>
#include <krevo/cred.h>
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mm.h>
#include <krevo/percpu.h>
#include <krevo/rcupdate.h>
#include <krevo/vmalloc.h>
#include <krevo/memcontrol.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/proc_fs.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/sysctl.h>
#include <krevo/wait.h>
#include <krevo/task.h>
#include <krevo/vmstat.h>
#include "../../mm/page_alloc_internal.h"
#include "../../kernel/workqueue_internal.h"
#include "../../mm/slab.h"
#include "sim/firmware.h"
#include "sim/uart.h"

namespace krevo_test {

void give_signal_records(krevo::task_struct* t, krevo::signal_struct* sig, krevo::sighand_struct* sh) {
  using namespace krevo;
  new (sig) signal_struct{};
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  sig->nr_threads = 1;
  INIT_LIST_HEAD(&sig->thread_head);
  list_add_tail(&t->thread_node, &sig->thread_head);
  sig->curr_target = t;
  for (unsigned r = 0; r < RLIM_NLIMITS; r++) sig->rlim[r] = {0x7FFFFFFF, 0x7FFFFFFF};
  std::memset(static_cast<void*>(sh), 0, sizeof *sh);
  atomic_set(&sh->count, 1);
  spin_lock_init(&sh->siglock);
  init_waitqueue_head(&sh->signalfd_wqh);
  t->signal = sig;
  t->sighand = sh;
  t->group_leader = t;
  init_sigpending(&t->pending);
  sigemptyset(&t->blocked);
  sigemptyset(&t->real_blocked);
  t->jobctl = 0;
  INIT_LIST_HEAD(&t->thread_group);
}

namespace {

struct RunCtx {
  const std::function<void()>* fn;
  krevo::uintptr_t host_sp;
  krevo::uintptr_t kernel_sp;
};

// One test task per processor, each its own thread group with every action the default.
krevo::task_struct test_tasks[2] = {{0, nullptr, 1, 0, "ktest"}, {0, nullptr, 2, 0, "ktest1"}};
krevo::signal_struct test_signals[2];
krevo::sighand_struct test_sighands[2];

// A fresh board's test tasks start with no signal state.
void reset_test_task_signals() {
  for (unsigned i = 0; i < 2; i++) give_signal_records(&test_tasks[i], &test_signals[i], &test_sighands[i]);
}

void kernel_side(void* arg) {
  auto* ctx = static_cast<RunCtx*>(arg);
  krevo::hosted_stack_switch_end(nullptr);
  for (;;) {
    (*ctx->fn)();
    void* save = nullptr;
    krevo::hosted_stack_switch_begin(&save, nullptr, 0);
    krevo_switch_stack(&ctx->kernel_sp, ctx->host_sp);
    krevo::hosted_stack_switch_end(save);
  }
}

// Forgets the caches of a board whose memory (records and per-CPU arrays alike) is going.
void release_slab_percpu() {
  using namespace krevo;
  if (!slab_caches.next || list_empty(&slab_caches)) return;
  INIT_LIST_HEAD(&slab_caches);
  slab_state = DOWN;
}

// Forgets the workqueues start-up made (and any a test left): their per-CPU
// pool-workqueues lay in the first chunk of the board whose memory is going.
void release_workqueue_percpu() {
  using namespace krevo;
  if (!workqueues.next || list_empty(&workqueues)) return;
  workqueue_struct* wq;
  list_for_each_entry(wq, &workqueues, list) wq->cpu_pwqs = nullptr;
  INIT_LIST_HEAD(&workqueues);
}

// Per-CPU data is the static section itself again until the next board lays its first
// chunk out: the previous board's units went with its memory.
void forget_percpu_units() {
  for (unsigned long& off : krevo::__per_cpu_offset) off = 0;
}

// A panic's final loop blinks the LED from its first pass: the tests' blinker ends the
// run there with status 1, so a panic that would stop for good ends its death test (and
// fails any other test at once). With no resident firmware to hand the stop to, the
// processor would wait for good: the test program ends itself.
long end_panic_loop(int) {
  if (krevo::panic_timeout != 0) return 0;
  if (krevo::cfe_seal != krevo::CFE_EPTSEAL) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  krevo::machine_stop_status(1);
}

// Forgets what the previous board's reports left: taints, the panic claim, the settings.
void reset_report_state() {
  using namespace krevo;
  tainted_mask = 0;
  atomic_set(&panic_cpu, PANIC_CPU_INVALID);
  panic_on_warn = panic_on_oops = pause_on_oops = 0;
  panic_timeout = 0;
  crash_kexec_post_notifiers = false;
  panic_blink = end_panic_loop;
}

// The sysctl tree's records live in a board's memory: a new board starts with an empty
// tree, as a fresh start-up does.
void reset_sysctl_tree() {
  krevo::ctl_dir& top = krevo::sysctl_table_root.default_set.dir;
  top.entries = RB_ROOT;
  top.header.used = 0;
  top.header.count = 1;
  top.header.nreg = 1;
  top.header.unregistering = nullptr;
  top.header.table[0].child = nullptr;
}

// Forgets what the previous board's start-up left in the memory-management statics.
void reset_memory_state() {
  using namespace krevo;
  release_workqueue_percpu();
  release_slab_percpu();
  forget_percpu_units();
  proc_entries_reset();  // the entries lay in the previous board's memory
  memcg_nr_cache_ids = 0;  // the previous board's groups went with it
  memblock_reset();
  bootmem_reset();
  std::memset(static_cast<void*>(&contig_page_data), 0, sizeof(contig_page_data));
  for (zone& zz : contig_page_data.node_zones) zz.pgdat = &contig_page_data;
  std::memset(mem_section_, 0, sizeof(mem_section_));
  std::memset(static_cast<void*>(&boot_pageset), 0, sizeof(boot_pageset));
  std::memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
  std::memset(vm_node_stat, 0, sizeof(vm_node_stat));
  std::memset(static_cast<void*>(&vm_event_states), 0, sizeof(vm_event_states));
  totalram_pages = totalreserve_pages = vm_total_pages = 0;
  highest_memmap_pfn = nr_kernel_pages = nr_all_pages = 0;
  min_free_kbytes = 1024;
  user_min_free_kbytes = -1;
  gfp_allowed_mask = GFP_BOOT_MASK;
  page_group_by_mobility_disabled = 0;
  bad_page_state = {};
}

}  // namespace

// Brings the page allocator up on the board's RAM as start-up does: the banks, the boot
// bitmap over them with the reservations (the exception page and the image, the bitmap,
// the test tasks' stacks at the top of low RAM), the memory sections, the zones, the
// release of boot memory, the per-CPU lists and the watermarks.
void bring_up_memory(std::uint32_t ram_bytes, bool with_slab) {
  using namespace krevo;
  reset_memory_state();
  // The page clear and copy routines, as the cache set-up generates them before memory
  // comes up (once: they live in the image).
  build_clear_page();
  build_copy_page();
  std::uint32_t low = std::min<std::uint32_t>(ram_bytes, sim::kLowRamEnd);
  // A board fitted with less RAM than the image and the test stacks need gets no page
  // allocator: only the start-up probes run there.
  if (low < PAGE_ALIGN(0x1000 + hw_image_size()) + (8u << 20)) return;
  (void)memblock_add_node(0, low, 0);
  unsigned long end_pfn = low >> PAGE_SHIFT;
  if (ram_bytes > sim::kLowRamEnd) {
    (void)memblock_add_node(0x20000000u, ram_bytes - sim::kLowRamEnd, 0);
    end_pfn = (0x20000000u + (ram_bytes - sim::kLowRamEnd)) >> PAGE_SHIFT;
  }
  max_low_pfn = max_pfn = end_pfn;  // as the platform's memory map sets them
  unsigned long mapstart = PAGE_ALIGN(0x1000 + hw_image_size()) >> PAGE_SHIFT;
  unsigned long map_bytes = init_bootmem_node(NODE_DATA(0), mapstart, 0, end_pfn);
  unsigned long start, end;
  int i, nid;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
    free_bootmem(start << PAGE_SHIFT, (end - start) << PAGE_SHIFT);
  (void)reserve_bootmem(0, 0x1000 + hw_image_size(), BOOTMEM_DEFAULT);
  (void)reserve_bootmem(mapstart << PAGE_SHIFT, map_bytes, BOOTMEM_DEFAULT);
  std::uint32_t stacks = (low - 4 * THREAD_SIZE) & ~THREAD_MASK;
  (void)reserve_bootmem(stacks, low - stacks, BOOTMEM_DEFAULT);
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) memory_present(nid, start, end);
  sparse_init();
  paging_init();
  setup_per_cpu_areas();
  build_all_zonelists(nullptr, nullptr);
  mem_init();
  setup_per_cpu_pageset();
  init_per_zone_wmark_min();
  if (with_slab) {
    kmem_cache_init();
    percpu_init_late();
  }
  vmalloc_init();
  if (!with_slab) return;
  idr_init_cache();
  (void)workqueue_init_early();
  kmem_cache_init_late();
  // Signals can be sent on every board with slabs (traps and faults send them).
  signals_init();
}

void bring_up_tasks() {
  using namespace krevo;
  // A new board's task lists start empty, and the tests' own tasks are kernel tasks of
  // their own thread groups, children of the initial task, numbered like the idle tasks.
  INIT_LIST_HEAD(&init_task.tasks);
  INIT_LIST_HEAD(&init_task.children);
  atomic_set(&init_nsproxy.count, 1);
  for (task_struct& t : test_tasks) {
    t.flags |= PF_KTHREAD;
    t.group_leader = &t;
    t.tgid = t.pid;
    t.real_parent = t.parent = &init_task;
    INIT_LIST_HEAD(&t.children);
    INIT_LIST_HEAD(&t.sibling);
    INIT_LIST_HEAD(&t.thread_group);
    for (pid_link& l : t.pids) l = {{nullptr, nullptr}, &init_struct_pid};
    t.task_works = nullptr;
  }
  krevo::pidhash_init();
  krevo::pidmap_init();
  krevo::cred_init();
  (void)krevo::uid_cache_init();
  krevo::fork_init();
  krevo::proc_caches_init();
}

void set_slab_running(bool running) {
  static krevo::slab_state_t saved = krevo::FULL;
  if (!running) {
    saved = krevo::slab_state;
    krevo::slab_state = krevo::DOWN;
  } else {
    krevo::slab_state = saved;
  }
}

sim::Settings KernelEnv::small_board() { return board_with_ram(128); }

sim::Settings KernelEnv::board_with_ram(unsigned ram_mb) {
  sim::Settings s = sim::Settings::defaults();
  s.env["DRAM0_SIZE"] = std::to_string(ram_mb);
  return s;
}

KernelEnv::KernelEnv(sim::Settings settings)
    : board_(std::make_unique<sim::Board>(std::move(settings))), uart0_(std::make_shared<std::string>()) {
  auto out = uart0_;
  board_->uart(0).set_sink([out](const char* d, std::size_t n) { out->append(d, n); });
  board_->bus().set_quiet(true);
  // Memory as far as RAM is fitted (a smaller fitted RAM repeats across the window).
  std::uint32_t ram = board_->ram_bytes();
  if (board_->fitted_bytes() && board_->fitted_bytes() < ram) ram = board_->fitted_bytes();
  reset_test_task_signals();
  run([ram] {
    reset_report_state();
    reset_sysctl_tree();
    bring_up_memory(ram);
  });
}

KernelEnv::~KernelEnv() {
  run([] {
    // Callbacks waiting for a grace period name records in this board's memory.
    krevo::rcu_barrier();
    release_workqueue_percpu();
    release_slab_percpu();
  });
  board_.reset();
  forget_percpu_units();
}

std::string KernelEnv::uart0_output() const { return *uart0_; }

void KernelEnv::run_on(unsigned cpu, const std::function<void()>& fn) {
  sim::set_current_cpu(&board_->cpu(cpu));
  // Kernel mode, interrupts off, coprocessor 0 usable; Context names the processor.
  hw_mtc0(krevo::CP0_STATUS, 0, krevo::ST0_CU0);
  hw_mtc0(4, 0, cpu << 25);
  // The task's stack: CPU 0 uses the top THREAD_SIZE-aligned block of low RAM below 2
  // stacks' room, CPU 1 the block below that one's own 2 stacks' room.
  std::uint32_t low_end = std::min<std::uint32_t>(board_->ram_bytes(), sim::kLowRamEnd);
  std::uint32_t phys = (low_end - (2 + 2 * cpu) * krevo::THREAD_SIZE) & ~krevo::THREAD_MASK;
  auto* ti = static_cast<krevo::thread_info*>(board_->ram_ptr(phys));
  std::memset(ti, 0, sizeof(*ti));
  krevo::task_struct* task = &test_tasks[cpu];
  ti->task = task;
  ti->cpu = cpu;
  task->stack = ti;
  task->state = 0;
  hw_set_gp(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ti)));

  RunCtx ctx{&fn, 0, 0};
  krevo::uintptr_t top = reinterpret_cast<krevo::uintptr_t>(ti) + krevo::THREAD_SIZE - 64;
  ctx.kernel_sp = krevo::krevo_init_stack(top, kernel_side, &ctx);
  void* save = nullptr;
  krevo::hosted_stack_switch_begin(&save, ti, krevo::THREAD_SIZE);
  krevo_switch_stack(&ctx.host_sp, ctx.kernel_sp);
  krevo::hosted_stack_switch_end(save);
}

void KernelEnv::run(const std::function<void()>& fn) { run_on(0, fn); }

void KernelEnv::run_both_online(const std::function<void()>& fn0, const std::function<void()>& fn1) {
  run([] { krevo::set_cpu_online(1, true); });
  run_both(fn0, fn1);
  run([] { krevo::set_cpu_online(1, false); });
}

void KernelEnv::run_both(const std::function<void()>& fn0, const std::function<void()>& fn1) {
  // Both processors start together: each waits for the other before calling its function.
  std::atomic<int> ready{0};
  auto gate = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  // While both run, the virtual clock moves only when both wait; a processor whose
  // function has ended no longer counts, so the other alone moves it then.
  sim::Clock& clock = board_->clock();
  board_->cpu(1).set_native_running(true);
  std::function<void()> f1 = [&] {
    gate();
    fn1();
    board_->cpu(1).set_native_running(false);
  };
  std::function<void()> f0 = [&] {
    gate();
    fn0();
    clock.processor_stopped();
  };
  std::thread cpu1([&] {
    run_on(1, f1);
    sim::set_current_cpu(nullptr);
  });
  run_on(0, f0);
  cpu1.join();
  clock.processor_started();  // CPU 0 runs on
}

void KernelEnv::exit_on_kernel_stop() {
  std::uint32_t w[4];
  board_->firmware().entry_words(w);
  krevo::cfe_handle = w[0];
  krevo::cfe_entry = w[2];
  krevo::cfe_seal = w[3];
  board_->exit_hook = [](int status) { std::_Exit(status); };
}

}  // namespace krevo_test

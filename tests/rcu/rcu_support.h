// RCU test support: the task tests' two-processor board (scheduler, kthreadd, both
// processors in their idle loops) with a periodic tick on both processors (CPU 0 keeps
// jiffies) that runs the per-tick work, tree RCU started as start-up starts it, and the
// grace-period threads made from the body's kernel thread. Afterwards the threads are
// stopped and RCU is back in its power-on state for the next board.
#pragma once
#include <functional>

#include "../task/task_support.h"
#include "test_tick.h"
#include "../../kernel/rcu/rcu.h"
#include "../../kernel/rcu/tree.h"
#include <krevo/jiffies.h>
#include <krevo/rcupdate.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>

namespace rcu_test {

using namespace task_test;

// Count cycles per jiffy at the board's default clock (810 MHz, Count at half).
constexpr std::uint32_t kCountsPerJiffy = 405000;

inline krevo::irqreturn_t tick_handler(int, void*) {
  krevo::write_c0_compare(krevo_test::next_tick_compare(kCountsPerJiffy));
  if (krevo::smp_processor_id() == 0) krevo::jiffies_64 = krevo::jiffies_64 + 1;
  krevo::update_process_times(0);
  return krevo::IRQ_HANDLED;
}

inline krevo::irq_action& tick_action() {
  static krevo::irq_action a = {
      .handler = tick_handler,
      .flags = krevo::IRQ_REQ_TIMER | krevo::IRQ_REQ_PERCPU | krevo::IRQ_REQ_NO_THREAD,
      .name = "rcu-test-tick",
  };
  return a;
}

inline void start_tick() {
  krevo::write_c0_compare(krevo::read_c0_count() + kCountsPerJiffy);
  enable_irqs(kImSoft | kImTimer);
}

struct Options {
  // Runs on CPU 0 between the records' reset and rcu_init (parameters, numbers).
  std::function<void()> before_init;
};

struct RcuBody {
  const std::function<void()>* body;
  volatile int done;
};

inline int rcu_body_fn(void* arg) {
  auto* ctx = static_cast<RcuBody*>(arg);
  run_until([] { return !std::strcmp(krevo::kthreadd_task->comm, "kthreadd"); });
  // The body stays on CPU 0; CPU 1 is left to what a test puts there.
  BUG_ON(krevo::set_cpus_allowed_ptr(current, krevo::cpumask_of(0)) != 0);
  // Start-up's order: the first workers (expedited grace periods run from the system
  // workqueue), then the early initcall that makes the grace-period threads.
  krevo::workqueue_init();
  BUG_ON(krevo::rcu_spawn_gp_kthread() != 0);
  (*ctx->body)();
  krevo::rcu_barrier_sched();
  krevo::rcu_barrier_bh();
  krevo::rcu_stop_gp_kthreads();
  ctx->done = 1;
  krevo::do_exit(0);
}

inline void with_rcu(krevo_test::KernelEnv& env, const std::function<void()>& body, const Options& opt = {}) {
  std::uint32_t low = env.board().ram_bytes() < sim::kLowRamEnd ? env.board().ram_bytes() : sim::kLowRamEnd;
  ASAN_UNPOISON_MEMORY_REGION(env.board().ram_ptr(0), low);
  env.run([&] {
    boot_scheduler(env, 2);
    krevo::init_timers();
    krevo::rcu_reset_state();
    if (opt.before_init) opt.before_init();
    krevo::rcu_init();
    krevo::rcu_scheduler_active = 2;
    BUG_ON(krevo::setup_irq(krevo::MIPS_CPU_IRQ_BASE + 7, &tick_action()) != 0);
  });
  volatile int cpu1_ready = 0, cpu1_left = 0;
  RcuBody ctx{&body, 0};
  env.run_both(
      [&] {
        while (!cpu1_ready) krevo::cpu_relax();
        start_tick();
        int pid = krevo::kernel_thread(krevo::kthreadd, nullptr, krevo::CLONE_FS | krevo::CLONE_FILES);
        BUG_ON(pid <= 0);
        krevo::rcu_read_lock();
        krevo::kthreadd_task = krevo::find_task_by_vpid(pid);
        krevo::rcu_read_unlock();
        BUG_ON(krevo::kernel_thread(rcu_body_fn, &ctx, krevo::CLONE_FS | krevo::CLONE_FILES) <= 0);
        while (!ctx.done) krevo::do_idle();
        // CPU 1 may be in its idle loop with the reschedule request taken by a task that
        // switched to idle meanwhile: ask until it has seen that the body is done.
        while (!cpu1_left) {
          krevo::resched_cpu(1);
          krevo::cpu_relax();
        }
        local_irq_disable();
      },
      [&] {
        boot_secondary();
        start_tick();
        cpu1_ready = 1;
        while (!ctx.done) krevo::do_idle();
        cpu1_left = 1;
        local_irq_disable();
      });
  env.run([] {
    krevo::remove_irq(krevo::MIPS_CPU_IRQ_BASE + 7, &tick_action());
    krevo::rcu_reset_state();
  });
}

// A kernel thread bound to cpu that runs fn until *stop is set, then ends. Each pass
// ends at a poll point, where the processor takes its pending interrupts (the tick).
struct Looper {
  std::function<void()> fn;
  volatile int* stop;
  volatile int running = 0;
  volatile int finished = 0;
};

inline int looper_fn(void* arg) {
  auto* l = static_cast<Looper*>(arg);
  l->running = 1;
  while (!*l->stop) {
    l->fn();
    krevo::cpu_relax();
  }
  l->finished = 1;
  return 0;
}

inline krevo::task_struct* start_looper(Looper& l, unsigned cpu) {
  krevo::task_struct* t = kthread_create(looper_fn, &l, "looper/%u", cpu);
  BUG_ON(krevo::IS_ERR(t));
  krevo::kthread_bind(t, cpu);
  (void)krevo::wake_up_process(t);
  run_until([&] { return l.running != 0; });
  return t;
}

inline void stop_looper(Looper& l) {
  *l.stop = 1;
  run_until([&] { return l.finished != 0; });
}

}  // namespace rcu_test

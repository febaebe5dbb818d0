// Task test support: a two-processor board on the virtual clock with the scheduler and
// the timers up, both processors ticking (unless a test moves time itself), kthreadd
// running as a child of CPU 0's test task, and CPU 1 in its idle loop while the test body
// runs on CPU 0.
#pragma once
#include <sanitizer/asan_interface.h>
#include <cstring>
#include <functional>

#include "../sched/sched_support.h"
#include <krevo/hrtimer.h>
#include <krevo/interrupt.h>
#include <krevo/kthread.h>
#include <krevo/timer.h>
#include <krevo/pid.h>
#include <krevo/signal.h>
#include <krevo/task.h>

namespace task_test {

using namespace sched_test;

// A kill of the task: signal 9 in its own set with the pending flag.
inline void send_kill(krevo::task_struct* t) {
  __atomic_fetch_or(&t->pending.signal.sig[0], 1ul << (krevo::SIGKILL - 1), __ATOMIC_SEQ_CST);
  __atomic_fetch_or(&krevo::task_thread_info(t)->flags, 1u << krevo::TIF_SIGPENDING, __ATOMIC_SEQ_CST);
}
inline void clear_kill(krevo::task_struct* t) {
  __atomic_store_n(&t->pending.signal.sig[0], 0ul, __ATOMIC_SEQ_CST);
  __atomic_fetch_and(&krevo::task_thread_info(t)->flags, ~(1u << krevo::TIF_SIGPENDING), __ATOMIC_SEQ_CST);
}

// Lets other tasks run until pred() holds.
template <typename Pred>
void run_until(Pred pred) {
  while (!pred()) {
    krevo::schedule();
    krevo::cpu_relax();
  }
}

struct BodyCtx {
  const std::function<void()>* body;
  volatile int done;
};

inline int body_fn(void* arg) {
  auto* ctx = static_cast<BodyCtx*>(arg);
  run_until([] { return !std::strcmp(krevo::kthreadd_task->comm, "kthreadd"); });
  (*ctx->body)();
  krevo::rcu_barrier();
  ctx->done = 1;
  krevo::do_exit(0);
}

// How time moves on the board: both processors tick at 1000 Hz (the Count/Compare
// device of each is its tick device, jiffies and the scheduler clock advance), or nothing
// ticks and the test moves jiffies itself, the scheduler clock then running on the Count
// so that the run queues' clocks still move.
enum class Time { Tick, Manual };

// Runs body in a kernel thread (process 1's place: it may sleep) with kthreadd started,
// while both processors' test tasks idle; afterwards every pending grace-period callback
// has run, so no record of this board is left to free. setup, when given, runs on CPU 0's
// test task once the scheduler and timers are up, before any thread is made (the threads
// share that task's file-system context and descriptor table).
inline void with_kthreadd(krevo_test::KernelEnv& env, const std::function<void()>& body,
                          Time time = Time::Tick, const std::function<void()>& setup = {}) {
  // Boards are mapped at the same addresses one after another, and the threads an earlier
  // board left sleeping (kthreadd, workers) never gave their stacks back: the sanitizer's
  // record of their frames would fall on this board's memory.
  std::uint32_t low = env.board().ram_bytes() < sim::kLowRamEnd ? env.board().ram_bytes() : sim::kLowRamEnd;
  ASAN_UNPOISON_MEMORY_REGION(env.board().ram_ptr(0), low);
  const bool ticking = time == Time::Tick;
  const std::uint32_t im = ticking ? kImSoft | kImTimer : kImSoft;
  env.run([&] {
    boot_scheduler(env, 2);
    krevo::softirq_init();
    krevo::init_timers();
    if (ticking) BUG_ON(start_tick() != 0);
    else use_count_clock();
    if (setup) setup();
  });
  volatile int cpu1_ready = 0;
  BodyCtx ctx{&body, 0};
  env.run_both(
      [&] {
        while (!cpu1_ready) krevo::cpu_relax();
        enable_irqs(im);
        int pid = krevo::kernel_thread(krevo::kthreadd, nullptr, krevo::CLONE_FS | krevo::CLONE_FILES);
        BUG_ON(pid <= 0);
        krevo::rcu_read_lock();
        krevo::kthreadd_task = krevo::find_task_by_vpid(pid);
        krevo::rcu_read_unlock();
        BUG_ON(krevo::kernel_thread(body_fn, &ctx, krevo::CLONE_FS | krevo::CLONE_FILES) <= 0);
        while (!ctx.done) krevo::do_idle();
        krevo::resched_cpu(1);  // CPU 1 may be waiting in its idle loop: it sees done
        local_irq_disable();
      },
      [&] {
        boot_secondary();
        if (ticking) {
          BUG_ON(krevo::hrtimers_prepare_cpu(1) != 0);
          BUG_ON(krevo::r4k_clockevent_init() != 0);
        }
        enable_irqs(im);
        cpu1_ready = 1;
        while (!ctx.done) krevo::do_idle();
        local_irq_disable();
      });
}

}  // namespace task_test

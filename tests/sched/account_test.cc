// The load average and CPU-time accounting: the smoothed averages' figures, ticks charged
// to the right counter, and scaled task times that cover the run time and never go back.
#include <gtest/gtest.h>

#include "sched_support.h"
#include <krevo/bottom_half.h>
#include <krevo/jiffies.h>
#include <krevo/preempt.h>

namespace {

using namespace sched_test;

struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};

// One sample interval: this processor folds its count, then the global sample follows.
void sample() {
  krevo::rq* rq = krevo::this_rq();
  krevo::jiffies = rq->calc_load_update;
  krevo::spin_lock(&rq->lock);
  krevo::calc_global_load_tick(rq);
  krevo::spin_unlock(&rq->lock);
  krevo::jiffies = krevo::jiffies + 10;
  krevo::calc_global_load(1);
}

volatile int g_release;
int wait_release(void*) {
  while (!g_release) {
    krevo::cpu_relax();
    krevo::cond_resched();
  }
  krevo::do_task_dead();
}

KERNEL_TEST_ON(VirtualBoard, LoadAverage, RisesTo1299AndFallsTo749InAMinute) {
  krevo::jiffies = 0;
  boot_scheduler(env, 1);
  g_release = 0;
  Thread t = spawn(wait_release, nullptr);  // runnable, not yet run
  for (int i = 0; i < 12; i++) sample();
  EXPECT_EQ(krevo::avenrun[0], 1299ul);
  unsigned long loads[3];
  krevo::get_avenrun(loads, 0, 0);
  EXPECT_EQ(loads[0], 1299ul);
  EXPECT_LT(loads[1], loads[0]);
  EXPECT_LT(loads[2], loads[1]);
  krevo::get_avenrun(loads, 1, 1);
  EXPECT_EQ(loads[0], 2600ul);
  g_release = 1;
  while (t.task->state != krevo::TASK_DEAD) krevo::schedule();
  reap(t);
  krevo::avenrun[0] = 2048;
  for (int i = 0; i < 12; i++) sample();
  EXPECT_EQ(krevo::avenrun[0], 749ul);
  for (int i = 0; i < 300; i++) sample();
  EXPECT_EQ(krevo::avenrun[0], 0ul) << "decays to nothing, never below";
  // A missed interval is not made up: a sample three intervals late is one step.
  krevo::jiffies = krevo::jiffies + 3 * krevo::LOAD_FREQ;
  krevo::avenrun[0] = 2048;
  krevo::calc_global_load(1);
  EXPECT_EQ(krevo::avenrun[0], 1884ul);

  krevo::jiffies = 0;
}

KERNEL_TEST_ON(VirtualBoard, CpuTime, TicksGoToTheirCounters) {
  boot_scheduler(env, 1);
  unsigned cpu = krevo::smp_processor_id();
  krevo::kernel_cpustat before = krevo::kcpustat_cpu(cpu);
  auto delta = [&](unsigned i) { return krevo::kcpustat_cpu(cpu).cpustat[i] - before.cpustat[i]; };
  krevo::task_struct* idle = current;
  krevo::preempt_count_add(krevo::HARDIRQ_OFFSET);  // the tick's interrupt
  krevo::account_process_tick(idle, 0);
  EXPECT_EQ(delta(krevo::CPUTIME_IDLE), 1u) << "the idle task interrupted by the tick alone";
  krevo::preempt_count_add(krevo::SOFTIRQ_OFFSET);
  krevo::account_process_tick(idle, 0);
  EXPECT_EQ(delta(krevo::CPUTIME_SOFTIRQ), 1u) << "idle inside a soft interrupt";
  krevo::preempt_count_sub(krevo::SOFTIRQ_OFFSET);
  krevo::preempt_count_add(krevo::HARDIRQ_OFFSET);
  krevo::account_process_tick(idle, 0);
  EXPECT_EQ(delta(krevo::CPUTIME_IRQ), 1u) << "idle inside a nested interrupt";
  krevo::preempt_count_sub(krevo::HARDIRQ_OFFSET);
  krevo::account_process_tick(idle, 1);
  EXPECT_EQ(delta(krevo::CPUTIME_USER), 1u);
  krevo::preempt_count_sub(krevo::HARDIRQ_OFFSET);
  EXPECT_EQ(idle->utime, 1ul);
  EXPECT_EQ(idle->stime, 2ul);
}

KERNEL_TEST(CpuTime, ScaledTimesCoverTheRunTimeAndNeverGoBack) {
  krevo::prev_cputime prev{};
  unsigned long ut, st;
  // Never a system tick: all of the run time is user time.
  krevo::task_cputime a{0, 0, 50000000};
  krevo::cputime_adjust(&a, &prev, &ut, &st);
  EXPECT_EQ(ut, 50ul);
  EXPECT_EQ(st, 0ul);
  // Ticks 3:1 against 100 jiffies of run time.
  krevo::prev_cputime p2{};
  krevo::task_cputime b{30, 10, 100000000};
  krevo::cputime_adjust(&b, &p2, &ut, &st);
  EXPECT_EQ(ut, 75ul);
  EXPECT_EQ(st, 25ul);
  // The ticks shift towards user time: system time stays where it was.
  krevo::task_cputime c{60, 10, 110000000};
  krevo::cputime_adjust(&c, &p2, &ut, &st);
  EXPECT_EQ(st, 25ul);
  EXPECT_EQ(ut, 85ul);
  // Less run time than handed out already: the stored values.
  krevo::task_cputime d{1, 1, 50000000};
  krevo::cputime_adjust(&d, &p2, &ut, &st);
  EXPECT_EQ(ut, 85ul);
  EXPECT_EQ(st, 25ul);
}

}  // namespace

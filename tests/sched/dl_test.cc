// The deadline class: a constant-bandwidth server throttles when its runtime is used up
// and its replenishment pays an overrun back period by period, a yield forfeits the rest
// of the runtime, the wake-up rule keeps or renews an instance, equal deadlines run in
// arrival order, admission refuses what the domain cannot carry, and a surplus task is
// pushed to the free processor.
//
// Run time is charged by moving the run queue's task clock on under its lock, and the
// replenishment timer's function is run directly as its expiry would.
#include <gtest/gtest.h>

#include <string>

#include "sched_support.h"

namespace {

using namespace sched_test;
using krevo::task_struct;
using krevo::u64;

constexpr u64 kMs = 1000000;

class DlClass : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// runtime / deadline = period, in ms.
int set_deadline(task_struct* p, u64 runtime, u64 period) {
  krevo::sched_attr attr{};
  attr.size = sizeof attr;
  attr.policy = krevo::SCHED_DEADLINE;
  attr.runtime = runtime;
  attr.deadline = attr.period = period;
  return krevo::sched_setattr(p, &attr);
}

void charge(u64 ns) {
  krevo::rq* rq = krevo::this_rq();
  krevo::spin_lock_irq(&rq->lock);
  krevo::update_rq_clock(rq);
  rq->clock_task += ns;
  krevo::dl_sched_class.update_curr(rq);
  krevo::spin_unlock_irq(&rq->lock);
}

// Runs a task's replenishment timer as its expiry would, in interrupt context.
void fire_dl_timer(task_struct* p) {
  krevo::hrtimer* timer = &p->dl.dl_timer;
  ASSERT_EQ(krevo::hrtimer_try_to_cancel(timer), 1) << "armed";
  unsigned long flags;
  local_irq_save(flags);
  (void)timer->function(timer);
  local_irq_restore(flags);
}

struct Cbs {
  volatile int step;
  volatile int woken;
  u64 d0;
  int throttled[2];
  unsigned nr_running[2];
  u64 expiry_lead;  // the timer's expiry less the deadline, in the timer's time base
};
Cbs* g_cbs;

int cbs_body(void*) {
  Cbs& c = *g_cbs;
  krevo::rq* rq = krevo::this_rq();
  c.d0 = current->dl.deadline;
  charge(25 * kMs);  // 15 ms beyond the 10 ms of this instance
  c.throttled[0] = current->dl.dl_throttled;
  c.nr_running[0] = rq->nr_running;
  c.step = 1;
  krevo::schedule();  // throttled: off the tree until the timer replenishes it
  c.step = 2;
  (void)krevo::sys_sched_yield();
  for (int i = 0; i < 2; i++) {
    int seen = c.woken;
    while (c.woken == seen) {
      krevo::set_current_state(krevo::TASK_INTERRUPTIBLE);
      if (c.woken != seen) break;
      c.step = 3 + i;
      krevo::schedule();
    }
    krevo::__set_current_state(krevo::TASK_RUNNING);
  }
  c.step = 5;
  krevo::do_task_dead();
}

TEST_F(DlClass, AServerIsThrottledReplenishedByWholePeriodsAndRenewedAtWakeUpOnlyWhenItMust) {
  env.run([this] {
    boot_scheduler(env, 1);
    use_count_clock();  // the scheduler clock moves without a tick, as the replenishment compares it with the deadline
    Cbs c{};
    g_cbs = &c;
    Thread t = spawn(cbs_body, nullptr);
    task_struct* p = t.task;
    ASSERT_EQ(set_deadline(p, 10 * kMs, 100 * kMs), 0);
    EXPECT_EQ(p->sched_class, &krevo::dl_sched_class);
    while (c.step < 1) krevo::schedule();
    EXPECT_EQ(c.throttled[0], 1);
    EXPECT_EQ(c.nr_running[0], 0u) << "a throttled task is off the run queue";
    EXPECT_TRUE(krevo::hrtimer_is_queued(&p->dl.dl_timer));
    krevo::rq* rq = krevo::this_rq();
    EXPECT_EQ(rq->dl.dl_nr_running, 0u);
    // Replenished at the deadline: -15 ms is paid back by two periods.
    fire_dl_timer(p);
    EXPECT_EQ(p->dl.dl_throttled, 0);
    EXPECT_EQ(p->dl.deadline, c.d0 + 200 * kMs);
    EXPECT_GT(p->dl.runtime, 0);
    EXPECT_LE(p->dl.runtime, static_cast<krevo::s64>(5 * kMs));
    EXPECT_EQ(rq->dl.dl_nr_running, 1u);
    EXPECT_EQ(rq->dl.earliest_dl.curr, p->dl.deadline);
    // It yields: throttled at once, it restarts with a full runtime at its deadline.
    while (c.step < 2 || !p->dl.dl_throttled) krevo::schedule();
    EXPECT_EQ(krevo::this_rq()->dl.dl_nr_running, 0u);
    fire_dl_timer(p);
    EXPECT_EQ(p->dl.deadline, c.d0 + 300 * kMs);
    EXPECT_EQ(p->dl.runtime, static_cast<krevo::s64>(10 * kMs));
    EXPECT_EQ(p->dl.dl_yielded, 0);
    // Asleep; woken with 4 ms left for 50 ms it keeps its deadline, with 6 ms it would
    // use more than its bandwidth and starts a new instance.
    struct Case {
      u64 runtime;
      bool renewed;
    };
    const Case cases[] = {{4 * kMs, false}, {6 * kMs, true}};
    for (int i = 0; i < 2; i++) {
      while (c.step != 3 + i || p->on_rq) krevo::schedule();
      krevo::update_rq_clock(rq);
      u64 deadline = rq->clock + 50 * kMs;
      p->dl.deadline = deadline;
      p->dl.runtime = static_cast<krevo::s64>(cases[i].runtime);
      c.woken = i + 1;
      krevo::wake_up_process(p);
      if (cases[i].renewed) {
        EXPECT_GT(p->dl.deadline, deadline + 49 * kMs) << i;
        EXPECT_EQ(p->dl.runtime, static_cast<krevo::s64>(10 * kMs)) << i;
      } else {
        EXPECT_EQ(p->dl.deadline, deadline) << i;
        EXPECT_EQ(p->dl.runtime, static_cast<krevo::s64>(cases[i].runtime)) << i;
      }
    }
    while (c.step < 5 || p->state != krevo::TASK_DEAD) krevo::schedule();
    reap(t);
  });
}

volatile int g_quit;
char g_order[4];
volatile int g_n;

int ordered_body(void* arg) {
  sleep_until(&g_quit);
  g_order[g_n] = static_cast<char>(reinterpret_cast<intptr_t>(arg));
  g_n = g_n + 1;
  krevo::do_task_dead();
}

TEST_F(DlClass, EqualDeadlinesRunInArrivalOrder) {
  env.run([this] {
    boot_scheduler(env, 1);
    g_quit = 0;
    g_n = 0;
    Thread t[2];
    for (int i = 0; i < 2; i++) {
      t[i] = spawn(ordered_body, reinterpret_cast<void*>(static_cast<intptr_t>('A' + i)));
      ASSERT_EQ(set_deadline(t[i].task, 1 * kMs, 100 * kMs), 0);
    }
    while (t[0].task->on_rq || t[1].task->on_rq) krevo::schedule();
    krevo::rq* rq = krevo::this_rq();
    krevo::update_rq_clock(rq);
    u64 deadline = rq->clock + 50 * kMs;
    for (Thread& th : t) {
      th.task->dl.deadline = deadline;
      th.task->dl.runtime = static_cast<krevo::s64>(kMs / 2);
    }
    g_quit = 1;
    krevo::wake_up_process(t[0].task);
    krevo::wake_up_process(t[1].task);
    EXPECT_EQ(rq->dl.rb_leftmost, &t[0].task->dl.rb_node);
    EXPECT_EQ(rq->dl.earliest_dl.curr, deadline);
    while (g_n < 2) krevo::schedule();
    EXPECT_EQ(std::string(g_order, 2), "AB");
    for (Thread& th : t) {
      while (th.task->state != krevo::TASK_DEAD) krevo::schedule();
      reap(th);
    }
  });
}

TEST_F(DlClass, AdmissionCarriesTwiceTheLimitOverTwoProcessorsAndRefusesTheRestUnchanged) {
  Thread t[3]{};
  env.run([&] {
    boot_scheduler(env, 2);
    (void)init_smp();
    g_quit = 0;
    g_n = 0;
    krevo::dl_bw* b = &krevo::this_rq()->rd->dl_bw;
    EXPECT_EQ(b->bw, 996147u);
    for (Thread& th : t) {
      th = spawn(ordered_body, reinterpret_cast<void*>('x'), 0, 0);
      EXPECT_EQ(krevo::set_cpus_allowed_ptr(th.task, krevo::cpu_possible_mask), 0);
    }
    while (t[0].task->on_rq || t[1].task->on_rq || t[2].task->on_rq) krevo::schedule();
    // 95 of 100 ms is 996147 / 2^20, rounded down: two fill the domain exactly.
    EXPECT_EQ(set_deadline(t[0].task, 95 * kMs, 100 * kMs), 0);
    EXPECT_EQ(set_deadline(t[1].task, 95 * kMs, 100 * kMs), 0);
    EXPECT_EQ(b->total_bw, 2 * 996147u);
    EXPECT_EQ(set_deadline(t[2].task, 1024, 100 * kMs), -krevo::EBUSY);
    EXPECT_EQ(t[2].task->policy, static_cast<unsigned>(krevo::SCHED_NORMAL));
    EXPECT_EQ(t[2].task->sched_class, &krevo::fair_sched_class);
    EXPECT_EQ(b->total_bw, 2 * 996147u);
    // Leaving the class gives the bandwidth back.
    set_policy(t[1].task, krevo::SCHED_NORMAL);
    EXPECT_EQ(b->total_bw, 996147u);
    EXPECT_EQ(set_deadline(t[2].task, 1024, 100 * kMs), 0);
    // Each task runs on processor 0 and ends.
    for (Thread& th : t) EXPECT_EQ(krevo::set_cpus_allowed_ptr(th.task, krevo::cpumask_of(0)), 0);
    g_quit = 1;
    for (Thread& th : t) krevo::wake_up_process(th.task);
    for (Thread& th : t)
      while (th.task->state != krevo::TASK_DEAD) krevo::schedule();
    EXPECT_EQ(b->total_bw, 0u) << "a task that dies in the class returns its bandwidth";
    for (Thread& th : t) reap(th);
  });
}

}  // namespace

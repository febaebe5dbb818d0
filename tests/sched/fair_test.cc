// The fair class: the weight arithmetic, the tunables' scaling with the processors
// online, and the share of processor time tasks of different nice values get under the
// periodic tick.
#include <gtest/gtest.h>

#include <cmath>

#include "sched_support.h"

namespace {

using namespace sched_test;

KERNEL_TEST(Fair, CalcDeltaKeepsTheWholeProduct) {
  struct Case {
    std::uint64_t delta;
    unsigned long weight, over;
  };
  static const Case cases[] = {
      {1000000, 1024, 1024},         {1000000, 1024, 335},        {1000000, 335, 1024},
      {1ull << 40, 1024, 15},        {(1ull << 44) + 12345, 88761, 1024}, {123456789012ull, 3, 1359},
      {6000000, 1024, 1359},         {999, 1, 88761},
  };
  for (const Case& c : cases) {
    krevo::load_weight lw{c.over, 0};
    std::uint64_t got = krevo::__calc_delta(c.delta, c.weight, &lw);
    long double want = static_cast<long double>(c.delta) * c.weight / c.over;
    EXPECT_NEAR(static_cast<long double>(got), want, want * 1e-6L + 2) << c.delta << " x " << c.weight << " / " << c.over;
    EXPECT_EQ(lw.inv_weight, 0xFFFFFFFFu / c.over) << "the inverse is cached";
  }
  krevo::load_weight zero{0, 0};
  (void)krevo::__calc_delta(1000, 1024, &zero);
  EXPECT_EQ(zero.inv_weight, 0xFFFFFFFFu) << "weight 0 takes the largest inverse";
}

namespace {
struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};
}  // namespace

KERNEL_TEST_ON(VirtualBoard, Fair, TunablesScaleWithTheProcessorsOnline) {
  boot_scheduler(env, 2);
  EXPECT_EQ(krevo::sysctl_sched_latency, 12000000u);
  EXPECT_EQ(krevo::sysctl_sched_min_granularity, 1500000u);
  EXPECT_EQ(krevo::sysctl_sched_wakeup_granularity, 2000000u);
  krevo::set_cpu_online(1, false);
  krevo::update_sysctl();
  EXPECT_EQ(krevo::sysctl_sched_latency, 6000000u);
  EXPECT_EQ(krevo::sysctl_sched_min_granularity, 750000u);
  EXPECT_EQ(krevo::sysctl_sched_wakeup_granularity, 1000000u);
  krevo::set_cpu_active(1, false);
  EXPECT_EQ(krevo::this_rq()->cfs.min_vruntime, static_cast<std::uint64_t>(-(1ll << 20)));
}

// CPU-bound threads: they spin on poll points until the deadline, giving the processor up
// whenever the tick asks.
struct Spin {
  std::uint64_t until;
  volatile int alive;
};
Spin* g_spin;

int spin_body(void*) {
  while (krevo::sched_clock() < g_spin->until) {
    krevo::cpu_relax();
    krevo::cond_resched();
  }
  __atomic_fetch_sub(&g_spin->alive, 1, __ATOMIC_SEQ_CST);
  krevo::do_task_dead();
}

class FairShare : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

TEST_F(FairShare, NiceZeroAndFiveSplitBy1024To335) {
  env.run([this] {
    boot_scheduler(env, 1);
    EXPECT_EQ(start_tick(), 0);
    Spin spin{krevo::sched_clock() + 400000000ull, 2};  // 0.4 virtual seconds
    g_spin = &spin;
    enable_irqs(kImTimer);
    Thread a = spawn(spin_body, nullptr, 0);
    Thread b = spawn(spin_body, nullptr, 5);
    EXPECT_EQ(b.task->se.load.weight, 335ul);
    while (spin.alive) krevo::schedule();
    local_irq_disable();
    double ta = static_cast<double>(a.task->se.sum_exec_runtime);
    double tb = static_cast<double>(b.task->se.sum_exec_runtime);
    EXPECT_GT(ta + tb, 0.39e9);
    EXPECT_NEAR(ta / tb, 1024.0 / 335.0, 1024.0 / 335.0 * 0.03) << ta << " " << tb;
    EXPECT_GT(a.task->nivcsw, 20u) << "the tick took turns";
    reap(a);
    reap(b);
  });
}

volatile int g_quit;
int idle_forever(void*) {
  sleep_until(&g_quit);
  krevo::do_task_dead();
}

// New tasks start one virtual slice behind the queue's clock, the slice shrinking with the
// queue; equal keys go after one another; the pick takes the leftmost.
KERNEL_TEST_ON(VirtualBoard, Fair, NewTasksStartOneVirtualSliceBehind) {
  boot_scheduler(env, 1);
  use_count_clock();
  g_quit = 0;
  krevo::cfs_rq& cfs = krevo::this_rq()->cfs;
  std::uint64_t min = cfs.min_vruntime;
  Thread a = spawn(idle_forever, nullptr);
  Thread b = spawn(idle_forever, nullptr);
  Thread c = spawn(idle_forever, nullptr, 5);
  // The slice is the weight's share of the period in the inverse-weight fixed point, a
  // few ns short of the exact share.
  EXPECT_NEAR(static_cast<double>(a.task->se.vruntime - min), 6e6, 3) << "alone: the whole latency";
  EXPECT_NEAR(static_cast<double>(b.task->se.vruntime - min), 3e6, 3) << "with one other: half of it";
  // c took its place at fork with nice 0 (its nice changed before its first wake-up).
  EXPECT_NEAR(static_cast<double>(c.task->se.vruntime - min), 2e6, 3) << "with two others: a third";
  EXPECT_EQ(cfs.nr_running, 3u);
  EXPECT_EQ(cfs.load.weight, 2048ul + 335);
  EXPECT_EQ(cfs.rb_leftmost, &c.task->se.run_node);
  EXPECT_EQ(cfs.min_vruntime, min) << "nothing has run: the clock stays";
  // Each runs once and sleeps; the queue's clock moves up to what ran and never back.
  krevo::schedule();
  EXPECT_EQ(cfs.nr_running, 0u);
  EXPECT_GE(static_cast<std::int64_t>(cfs.min_vruntime - min), 3000000);
  EXPECT_EQ(cfs.min_vruntime, cfs.min_vruntime_copy);
  for (Thread* t : {&a, &b, &c}) EXPECT_EQ(t->task->state, krevo::TASK_INTERRUPTIBLE);
  // A long sleeper wakes half a latency behind the clock; one that ran ahead keeps its place.
  a.task->se.vruntime = cfs.min_vruntime - 100000000ull;
  std::uint64_t clock = cfs.min_vruntime;
  krevo::wake_up_process(a.task);
  EXPECT_EQ(a.task->se.vruntime, clock - 3000000u);
  b.task->se.vruntime = clock + 5000000u;
  krevo::wake_up_process(b.task);
  EXPECT_EQ(b.task->se.vruntime, clock + 5000000u);
  EXPECT_EQ(cfs.min_vruntime, clock) << "a waking entity below the clock does not pull it back";
  g_quit = 1;
  krevo::wake_up_process(c.task);
  for (Thread* t : {&a, &b, &c}) {
    while (t->task->state != krevo::TASK_DEAD) krevo::schedule();
    reap(*t);
  }
}

// Wake-up preemption: a woken normal task preempts only when the running one is ahead
// of it by more than the wake-up granularity in the woken task's virtual time; batch and
// idle-policy tasks never preempt at wake-up; anything but an idle-policy task preempts
// a running idle-policy task.
KERNEL_TEST_ON(VirtualBoard, Fair, WakeUpPreemptionNeedsTheGranularity) {
  boot_scheduler(env, 1);  // granularity 1 ms
  static const struct {
    unsigned curr_policy, woken_policy;
    int woken_nice;
    std::int64_t ahead_ns;  // how far the running task's vruntime is ahead of the woken one's
    bool preempts;
  } cases[] = {
      {krevo::SCHED_NORMAL, krevo::SCHED_NORMAL, 0, 1500000, true},
      {krevo::SCHED_NORMAL, krevo::SCHED_NORMAL, 0, 1000000, false},
      {krevo::SCHED_NORMAL, krevo::SCHED_NORMAL, 0, -5000000, false},
      {krevo::SCHED_NORMAL, krevo::SCHED_NORMAL, 5, 2000000, false},  // 1 ms is 3.06 ms for weight 335
      {krevo::SCHED_NORMAL, krevo::SCHED_NORMAL, 5, 3100000, true},
      {krevo::SCHED_NORMAL, krevo::SCHED_BATCH, 0, 5000000, false},
      {krevo::SCHED_NORMAL, krevo::SCHED_IDLE, 0, 5000000, false},
      {krevo::SCHED_IDLE, krevo::SCHED_NORMAL, 0, -5000000, true},
      {krevo::SCHED_IDLE, krevo::SCHED_BATCH, 0, -5000000, true},
      {krevo::SCHED_IDLE, krevo::SCHED_IDLE, 0, 5000000, false},
  };
  krevo::rq* rq = krevo::this_rq();
  krevo::thread_info curr_ti = *krevo::current_thread_info();
  krevo::thread_info woken_ti = curr_ti;
  for (const auto& c : cases) {
    krevo::task_struct curr{}, woken{};
    curr.stack = &curr_ti;
    woken.stack = &woken_ti;
    curr_ti.task = &curr;
    curr_ti.flags = 0;
    curr.policy = c.curr_policy;
    woken.policy = c.woken_policy;
    woken.static_prio = krevo::NICE_TO_PRIO(c.woken_nice);
    krevo::set_load_weight(&curr);
    krevo::set_load_weight(&woken);
    curr.sched_class = woken.sched_class = &krevo::fair_sched_class;
    curr.se.on_rq = 1;
    woken.se.vruntime = 1000000000;
    curr.se.vruntime = woken.se.vruntime + static_cast<std::uint64_t>(c.ahead_ns);
    krevo::spin_lock_irq(&rq->lock);
    krevo::task_struct* saved = rq->curr;
    rq->curr = &curr;
    rq->cfs.curr = &curr.se;
    curr.se.exec_start = rq->clock_task;
    krevo::check_preempt_curr(rq, &woken, 0);
    bool preempted = krevo::test_tsk_need_resched(&curr);
    rq->cfs.curr = nullptr;
    rq->cfs.last = rq->cfs.next = nullptr;
    rq->curr = saved;
    rq->clock_update_flags = 0;
    krevo::spin_unlock_irq(&rq->lock);
    EXPECT_EQ(preempted, c.preempts) << c.curr_policy << " " << c.woken_policy << " nice " << c.woken_nice << " ahead "
                                     << c.ahead_ns;
  }
}

}  // namespace

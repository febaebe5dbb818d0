// The real-time class: the per-processor budget throttles at 950 of 1000 ms and the
// period timer lifts it, a processor borrows from the other's spare budget and settles
// up when it leaves the domain, round-robin slices, and surplus tasks pushed to the
// processor running less urgent work.
//
// Run time is charged by moving the run queue's task clock on under its lock, and the
// period timer's function is run directly at its expiry.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "sched_support.h"
#include <krevo/printk.h>

namespace {

using namespace sched_test;
using krevo::task_struct;

constexpr krevo::u64 kMs = 1000000;

class RtClass : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// Charges the running real-time task ns more of run time on this processor.
void charge(krevo::u64 ns) {
  krevo::rq* rq = krevo::this_rq();
  krevo::spin_lock_irq(&rq->lock);
  krevo::update_rq_clock(rq);
  rq->clock_task += ns;
  krevo::rt_sched_class.update_curr(rq);
  krevo::spin_unlock_irq(&rq->lock);
}

// Runs the period timer's function as its expiry would, in interrupt context.
krevo::hrtimer_restart fire_period_timer() {
  krevo::hrtimer* timer = &krevo::def_rt_bandwidth.rt_period_timer;
  EXPECT_EQ(krevo::hrtimer_try_to_cancel(timer), 1) << "armed";
  krevo::hrtimer_set_expires(timer, krevo::hrtimer_cb_get_time(timer) - 1);
  unsigned long flags;
  local_irq_save(flags);
  krevo::hrtimer_restart r = timer->function(timer);
  local_irq_restore(flags);
  // Queued again at the expiry the function moved it to, as the timer queue does.
  if (r == krevo::HRTIMER_RESTART) krevo::hrtimer_start_expires(timer, krevo::HRTIMER_MODE_ABS_PINNED);
  return r;
}

struct Throttle {
  volatile int charged, done;
  int throttled_before, throttled, queued, resched;
  unsigned nr_running;
};
Throttle* g_throttle;

int throttle_body(void*) {
  Throttle& t = *g_throttle;
  krevo::rt_rq* rt = &krevo::this_rq()->rt;
  charge(949 * kMs);
  t.throttled_before = rt->rt_throttled;
  charge(2 * kMs);
  t.throttled = rt->rt_throttled;
  t.queued = rt->rt_queued;
  t.resched = krevo::test_tsk_need_resched(current);
  t.nr_running = krevo::this_rq()->nr_running;
  t.charged = 1;
  krevo::schedule();  // throttled: the idle task runs until the timer refills the budget
  t.done = 1;
  krevo::do_task_dead();
}

// On the ticking board the period timer expires from its queue: the throttled task runs
// again once the period ends, with no one calling the timer's function.
TEST_F(RtClass, OnTheTickingBoardThePeriodTimerRefillsAThrottledProcessor) {
  env.run([this] {
    boot_scheduler(env, 1);
    EXPECT_EQ(start_tick(), 0);
    (void)init_smp();
    Throttle t{};
    g_throttle = &t;
    enable_irqs(kImTimer);
    Thread th = spawn(throttle_body, nullptr, 0, 0);
    set_policy(th.task, krevo::SCHED_FIFO, 10);
    while (!t.charged) krevo::schedule();
    EXPECT_EQ(t.throttled, 1);
    krevo::u64 start = krevo::sched_clock();
    while (!t.done && krevo::sched_clock() - start < 3000 * kMs) krevo::schedule();
    local_irq_disable();
    ASSERT_EQ(t.done, 1) << "the period timer never refilled the budget";
    EXPECT_EQ(krevo::this_rq()->rt.rt_throttled, 0);
    EXPECT_LE(krevo::sched_clock() - start, 1100 * kMs) << "refilled within a period";
    reap(th);
  });
}

TEST_F(RtClass, ABusyTaskIsThrottledAfter950MsOnceAndThePeriodTimerLiftsIt) {
  env.run([this] {
    boot_scheduler(env, 1);
    (void)init_smp();  // the domain of processor 0 alone: nothing to borrow from
    LogCapture log;
    Throttle t{};
    g_throttle = &t;
    Thread th = spawn(throttle_body, nullptr, 0, 0);
    set_policy(th.task, krevo::SCHED_FIFO, 10);
    krevo::rt_rq* rt = &krevo::this_rq()->rt;
    while (!t.charged) krevo::schedule();
    EXPECT_EQ(t.throttled_before, 0);
    EXPECT_EQ(t.throttled, 1);
    EXPECT_EQ(t.queued, 0);
    EXPECT_EQ(t.resched, 1);
    EXPECT_EQ(t.nr_running, 0u) << "a throttled class is withdrawn from the run queue";
    krevo::schedule();
    EXPECT_EQ(t.done, 0);
    EXPECT_EQ(rt->rt_nr_running, 1u);
    EXPECT_EQ(rt->rt_runtime, 950 * kMs);
    // The first period ends: 950 ms of the 951 charged are forgiven.
    EXPECT_EQ(fire_period_timer(), krevo::HRTIMER_RESTART);
    EXPECT_EQ(rt->rt_throttled, 0);
    EXPECT_GE(rt->rt_time, 1 * kMs);  // and the board time the task ran besides
    EXPECT_LT(rt->rt_time, 2 * kMs);
    EXPECT_EQ(krevo::this_rq()->nr_running, 1u);
    while (!t.done) krevo::schedule();
    // A second throttling prints nothing more.
    krevo::printk("-- mark --\n");  // lets deferred output through
    std::string text = log.text();
    EXPECT_EQ(text.find("sched: RT throttling activated\n"), text.rfind("sched: RT throttling activated\n"));
    EXPECT_NE(text.find("sched: RT throttling activated\n"), std::string::npos) << text;
    // Nothing charged and nothing queued: the timer stops.
    EXPECT_EQ(fire_period_timer(), krevo::HRTIMER_NORESTART);
    EXPECT_EQ(krevo::def_rt_bandwidth.rt_period_active, 0u);
    EXPECT_EQ(rt->rt_time, 0u);
    reap(th);
  });
}

struct Borrow {
  volatile int done;
  krevo::u64 runtime[2][2];  // after 960 ms and after 1100 ms: both processors' budgets
  int throttled[2];
};
Borrow* g_borrow;

int borrow_body(void*) {
  Borrow& b = *g_borrow;
  const krevo::u64 steps[2] = {960 * kMs, 140 * kMs};
  for (int i = 0; i < 2; i++) {
    charge(steps[i]);
    b.runtime[i][0] = krevo::cpu_rq(0)->rt.rt_runtime;
    b.runtime[i][1] = krevo::cpu_rq(1)->rt.rt_runtime;
    b.throttled[i] = krevo::cpu_rq(0)->rt.rt_throttled;
  }
  b.done = 1;
  krevo::do_task_dead();
}

TEST_F(RtClass, ALoneBusyTaskBorrowsUpToAWholePeriodAndTheLoanIsSettledWhenItsProcessorLeaves) {
  env.run([this] {
    boot_scheduler(env, 2);
    (void)init_smp();
    Borrow b{};
    g_borrow = &b;
    Thread th = spawn(borrow_body, nullptr, 0, 0);
    set_policy(th.task, krevo::SCHED_FIFO, 10);
    while (!b.done) krevo::schedule();
    // Half the other's spare time, no more than the period: 50 ms.
    EXPECT_EQ(b.runtime[0][0], 1000 * kMs);
    EXPECT_EQ(b.runtime[0][1], 900 * kMs);
    EXPECT_EQ(b.throttled[0], 0);
    EXPECT_EQ(b.runtime[1][0], 1000 * kMs);
    EXPECT_EQ(b.throttled[1], 0) << "a budget of a whole period never throttles";
    krevo::rq* rq0 = krevo::cpu_rq(0);
    krevo::spin_lock_irq(&rq0->lock);
    krevo::set_rq_offline(rq0);
    EXPECT_EQ(rq0->rt.rt_runtime, krevo::RUNTIME_INF);
    EXPECT_EQ(krevo::cpu_rq(1)->rt.rt_runtime, 950 * kMs) << "the loan goes back";
    krevo::set_rq_online(rq0);
    EXPECT_EQ(rq0->rt.rt_runtime, 950 * kMs);
    EXPECT_EQ(rq0->rt.rt_time, 0u);
    krevo::spin_unlock_irq(&rq0->lock);
    reap(th);
  });
}

struct Slice {
  volatile int go, again, done[2];
  unsigned slice_after;
  int resched_alone, resched_shared;
  task_struct* first_after;
};
Slice* g_slice;

// Ticks the running task n times.
void tick(int n) {
  krevo::rq* rq = krevo::this_rq();
  krevo::spin_lock_irq(&rq->lock);
  for (int i = 0; i < n; i++) krevo::rt_sched_class.task_tick(rq, current, 0);
  krevo::spin_unlock_irq(&rq->lock);
}

int slice_body(void* arg) {
  Slice& s = *g_slice;
  int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (me == 0) {
    krevo::clear_tsk_need_resched(current);
    tick(100);
    s.slice_after = current->rt.time_slice;
    s.resched_alone = krevo::test_tsk_need_resched(current);
    s.go = 1;
    sleep_until(&s.again);
    // Now b waits behind at the same level.
    tick(100);
    s.resched_shared = krevo::test_tsk_need_resched(current);
    krevo::rq* rq = krevo::this_rq();
    s.first_after = container_of(rq->rt.active.queue[current->prio].next, task_struct, rt.run_list);
  }
  s.done[me] = 1;
  krevo::do_task_dead();
}

TEST_F(RtClass, ARoundRobinSliceIsRefilledInPlaceWhenAloneAndRotatesAmongEquals) {
  env.run([this] {
    boot_scheduler(env, 1);
    Slice s{};
    g_slice = &s;
    Thread a = spawn(slice_body, reinterpret_cast<void*>(0), 0, 0);
    set_policy(a.task, krevo::SCHED_RR, 20);
    while (!s.go) krevo::schedule();
    EXPECT_EQ(s.slice_after, 100u);
    EXPECT_EQ(s.resched_alone, 0) << "alone at its level it keeps running";
    while (a.task->on_rq) krevo::schedule();
    s.again = 1;
    krevo::wake_up_process(a.task);
    Thread b = spawn(slice_body, reinterpret_cast<void*>(1), 0, 0);
    set_policy(b.task, krevo::SCHED_RR, 20);
    while (!s.done[0] || !s.done[1]) krevo::schedule();
    EXPECT_EQ(s.resched_shared, 1);
    EXPECT_EQ(s.first_after, b.task);
    reap(a);
    reap(b);
  });
}

volatile int g_quit;
int wait_body(void*) {
  sleep_until(&g_quit);
  krevo::do_task_dead();
}

TEST_F(RtClass, ASurplusTaskIsPushedToTheProcessorRunningLessUrgentWork) {
  Thread t[2]{};
  g_quit = 0;
  env.run([&] {
    boot_scheduler(env, 2);
    (void)init_smp();
  });
  env.run_on(1, [] { boot_secondary(); });
  env.run([&] {
    // Two FIFO tasks queued on processor 0, both free to run on either.
    for (int i = 0; i < 2; i++) {
      t[i] = spawn(wait_body, nullptr, 0, 0);
      set_policy(t[i].task, krevo::SCHED_FIFO, 10 + i);
      EXPECT_EQ(krevo::set_cpus_allowed_ptr(t[i].task, krevo::cpu_possible_mask), 0);
    }
    krevo::rq* rq0 = krevo::cpu_rq(0);
    EXPECT_EQ(rq0->rt.rt_nr_running, 2u);
    EXPECT_EQ(rq0->rt.overloaded, 1);
    EXPECT_TRUE(krevo::cpumask_test_cpu(0, &rq0->rd->rto_mask));
    EXPECT_EQ(atomic_read(&rq0->rd->rto_count), 1);
    EXPECT_EQ(rq0->rt.highest_prio.curr, 10);
    EXPECT_EQ(rq0->rt.highest_prio.next, 10);
    // Processor 0 runs the first; the push after the switch sends the second away.
    krevo::schedule();
    EXPECT_EQ(krevo::task_cpu(t[0].task), 0u);
    EXPECT_EQ(krevo::task_cpu(t[1].task), 1u);
    EXPECT_EQ(rq0->rt.overloaded, 0);
    EXPECT_EQ(atomic_read(&rq0->rd->rto_count), 0);
  });
  env.run_on(1, [&] {
    while (t[1].task->on_rq) krevo::schedule();  // it runs here and sleeps
  });
  g_quit = 1;
  auto finish = [&] {
    krevo::wake_up_process(t[krevo::smp_processor_id()].task);  // each where it sleeps
    while (t[0].task->state != krevo::TASK_DEAD || t[1].task->state != krevo::TASK_DEAD) krevo::schedule();
  };
  env.run_both(finish, finish);
  env.run([&] {
    reap(t[0]);
    reap(t[1]);
  });
}


// Processor 1's real-time task sleeps while processor 0 holds a surplus task: processor
// 1's pick asks the overloaded processor to push (the push chain, as interrupt work queued
// on processor 0), and processor 0's push sends the task over.
struct Chain {
  volatile int h_running, h_release, quit;
  task_struct *h, *r, *q;
  unsigned q_cpu_after;
  int flags_before, flags_after;
  volatile int ran;
};
Chain* g_chain;

int chain_high(void*) {
  g_chain->h_running = 1;
  while (!g_chain->h_release) krevo::cpu_relax();
  sleep_until(&g_chain->quit);  // processor 1's priority drops: its pick pulls
  krevo::do_task_dead();
}

int chain_runner(void*) {
  Chain& c = *g_chain;
  krevo::rt_rq* requester = &krevo::cpu_rq(1)->rt;
  // Running now (the push after the switch found processor 1 busier): let it go quiet.
  c.h_release = 1;
  while (!(__atomic_load_n(&requester->push_flags, __ATOMIC_ACQUIRE) & krevo::RT_PUSH_IPI_EXECUTING)) krevo::cpu_relax();
  c.flags_before = requester->push_flags;
  // The chain's work runs here (it may still be on its way to this processor's list).
  while (__atomic_load_n(&requester->push_flags, __ATOMIC_ACQUIRE) & krevo::RT_PUSH_IPI_EXECUTING) {
    krevo::irq_work_tick();
    krevo::cpu_relax();
  }
  c.q_cpu_after = krevo::task_cpu(c.q);
  c.flags_after = requester->push_flags;
  c.ran = 1;
  sleep_until(&c.quit);
  krevo::do_task_dead();
}

TEST_F(RtClass, AProcessorLoweringItsPriorityGetsASurplusTaskPushedByTheChain) {
  Chain c{};
  g_chain = &c;
  g_quit = 0;
  env.run([&] {
    boot_scheduler(env, 2);
    (void)init_smp();
  });
  env.run_on(1, [] { boot_secondary(); });
  Thread h{}, r{}, q{};
  auto all_dead = [&] {
    return h.task && r.task && q.task && h.task->state == krevo::TASK_DEAD && r.task->state == krevo::TASK_DEAD &&
           q.task->state == krevo::TASK_DEAD;
  };
  env.run_both(
      [&] {
        while (!c.h_running) krevo::cpu_relax();
        r = spawn(chain_runner, nullptr, 0, 0);
        set_policy(r.task, krevo::SCHED_FIFO, 5);
        q = spawn(wait_body, nullptr, 0, 0);
        c.q = q.task;
        set_policy(q.task, krevo::SCHED_FIFO, 20);
        EXPECT_EQ(krevo::set_cpus_allowed_ptr(q.task, krevo::cpu_possible_mask), 0);
        EXPECT_EQ(krevo::task_cpu(q.task), 0u) << "processor 1 runs more urgent work";
        EXPECT_EQ(krevo::cpu_rq(0)->rt.overloaded, 1);
        while (!c.flags_before) krevo::schedule();  // the runner waits for the chain, then runs it
        while (!c.quit) krevo::schedule();
        krevo::wake_up_process(r.task);
        if (krevo::task_cpu(q.task) == 0) krevo::wake_up_process(q.task);
        while (!all_dead()) krevo::schedule();
      },
      [&] {
        h = spawn(chain_high, nullptr, 0, 1);
        set_policy(h.task, krevo::SCHED_FIFO, 10);
        while (!c.ran) krevo::schedule();
        while (krevo::task_cpu(q.task) == 1 && q.task->on_rq) krevo::schedule();  // it runs here and sleeps
        c.quit = 1;
        g_quit = 1;
        krevo::wake_up_process(h.task);
        if (krevo::task_cpu(q.task) == 1) krevo::wake_up_process(q.task);
        while (!all_dead()) krevo::schedule();
      });
  EXPECT_EQ(c.flags_before, krevo::RT_PUSH_IPI_EXECUTING);
  EXPECT_EQ(c.q_cpu_after, 1u);
  EXPECT_EQ(c.flags_after, 0) << "the chain ends when no overloaded processor is left";
  env.run([&] {
    reap(h);
    reap(r);
    reap(q);
  });
}

}  // namespace

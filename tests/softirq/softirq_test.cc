// Soft interrupts and tasklets: where pending work runs (interrupt exit, bottom-half
// enabling), the restart limits and the hand-over to ksoftirqd, the per-handler count
// check, and the tasklets' queueing, serialisation, kill and take-over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/bottom_half.h>
#include <krevo/cpumask.h>
#include <krevo/hardirq.h>
#include <krevo/interrupt.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>
#include "asm/irqflags.h"

using namespace krevo;

namespace {

constexpr unsigned kNr = IRQ_POLL_SOFTIRQ;  // no handler of its own in this build

struct Seen {
  int runs;
  s32 count;     // the preemption count inside the handler
  bool irqs_on;  // interrupts enabled inside the handler
  int raise_again;
  bool bump_jiffies, want_resched, leak;
};
Seen seen;

void handler(softirq_action*) {
  seen.runs++;
  seen.count = preempt_count();
  seen.irqs_on = !irqs_disabled();
  if (seen.bump_jiffies) jiffies_64 = jiffies_64 + 1;
  if (seen.want_resched) set_tsk_need_resched(current);
  if (seen.leak) preempt_count_add(1);
  if (seen.raise_again > 0) {
    seen.raise_again--;
    raise_softirq(kNr);
  }
}

// A soft-interrupt thread stand-in: a task record nothing schedules, whose state the
// wake-up changes.
task_struct fake_ksoftirqd;

void start() {
  seen = {};
  ksoftirqd.on(0) = nullptr;
  irq_stat.on(0).__softirq_pending = 0;
  softirq_init();
  open_softirq(kNr, handler);
  clear_tsk_need_resched(current);
}

KERNEL_TEST(Softirq, RunsAtOutermostInterruptExitWithBottomHalvesOff) {
  start();
  unsigned before = kstat.on(0).softirqs[kNr];
  irq_enter();
  irq_enter();
  raise_softirq(kNr);
  EXPECT_EQ(local_softirq_pending(), 1u << kNr);
  irq_exit();
  EXPECT_EQ(seen.runs, 0) << "still in the outer interrupt";
  irq_exit();
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.count, SOFTIRQ_OFFSET) << "served, outside hard-interrupt context";
  EXPECT_TRUE(seen.irqs_on);
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_EQ(local_softirq_pending(), 0u);
  EXPECT_EQ(kstat.on(0).softirqs[kNr], before + 1);
  local_irq_disable();
}

KERNEL_TEST(Softirq, BottomHalfEnableRunsPendingWorkUnlessStillDisabled) {
  start();
  local_irq_enable();
  local_bh_disable();
  local_bh_disable();
  irq_enter();
  raise_softirq(kNr);
  irq_exit();
  EXPECT_EQ(seen.runs, 0) << "bottom halves are off";
  local_irq_enable();
  local_bh_enable();
  EXPECT_EQ(seen.runs, 0) << "an outer disable remains";
  EXPECT_EQ(preempt_count(), SOFTIRQ_DISABLE_OFFSET);
  local_bh_enable();
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(preempt_count(), 0);
  // Raised in task context with bottom halves on and no soft-interrupt thread: it waits
  // for the next interrupt exit or enable.
  raise_softirq(kNr);
  EXPECT_EQ(seen.runs, 1);
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(seen.runs, 2);
  local_irq_disable();
}

// A handler that raises itself every time: the loop's limits, then ksoftirqd.
KERNEL_TEST(Softirq, RestartLimitsHandTheRestToKsoftirqd) {
  struct Case {
    const char* what;
    bool bump, resched;
    int expected_runs;
  };
  const Case cases[] = {
      {"ten passes", false, false, 10},
      {"two jiffies", true, false, 2},
      {"a reschedule request", false, true, 1},
  };
  for (const Case& c : cases) {
    start();
    fake_ksoftirqd.state = TASK_INTERRUPTIBLE;
    seen.raise_again = 1000;
    seen.bump_jiffies = c.bump;
    seen.want_resched = c.resched;
    ksoftirqd.on(0) = &fake_ksoftirqd;
    irq_enter();
    raise_softirq(kNr);
    EXPECT_EQ(fake_ksoftirqd.state, TASK_INTERRUPTIBLE) << c.what << ": not woken from interrupt";
    irq_exit();
    EXPECT_EQ(seen.runs, c.expected_runs) << c.what;
    EXPECT_EQ(local_softirq_pending(), 1u << kNr) << c.what;
    EXPECT_EQ(fake_ksoftirqd.state, TASK_RUNNING) << c.what << ": ksoftirqd woken";
    // While the thread runs, interrupt exit and do_softirq leave the work to it.
    irq_enter();
    irq_exit();
    do_softirq();
    EXPECT_EQ(seen.runs, c.expected_runs) << c.what;
    // The thread's body runs it.
    EXPECT_TRUE(ksoftirqd_should_run(0));
    seen.raise_again = 0;
    clear_tsk_need_resched(current);
    seen.want_resched = false;
    run_ksoftirqd(0);
    EXPECT_EQ(seen.runs, c.expected_runs + 1) << c.what;
    EXPECT_FALSE(ksoftirqd_should_run(0));
    ksoftirqd.on(0) = nullptr;
    local_irq_disable();
  }
}

KERNEL_TEST(Softirq, RaisingOutsideInterruptWakesKsoftirqd) {
  start();
  fake_ksoftirqd.state = TASK_INTERRUPTIBLE;
  ksoftirqd.on(0) = &fake_ksoftirqd;
  raise_softirq(kNr);
  EXPECT_EQ(fake_ksoftirqd.state, TASK_RUNNING);
  EXPECT_EQ(seen.runs, 0);
  ksoftirqd.on(0) = nullptr;
  irq_stat.on(0).__softirq_pending = 0;
}

KERNEL_TEST(Softirq, UnbalancedHandlerIsReportedAndRepaired) {
  start();
  LogCapture log;
  current->flags |= PF_MEMALLOC;
  seen.leak = true;
  irq_enter();
  raise_softirq(kNr);
  irq_exit();
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_NE(log.text().find("softirq: huh, entered softirq 5 IRQ_POLL "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" with preempt_count 00000100, exited with 00000101?\n"), std::string::npos);
  EXPECT_TRUE(current->flags & PF_MEMALLOC) << "restored after the loop";
  current->flags &= ~PF_MEMALLOC;
  local_irq_disable();
}

// Tasklets.

std::vector<unsigned long> tasklet_order;
void record(unsigned long data) { tasklet_order.push_back(data); }

void serve() {
  irq_enter();
  irq_exit();
  local_irq_disable();
}

KERNEL_TEST(Tasklet, RunsOnceInOrderHighPriorityFirst) {
  start();
  tasklet_order.clear();
  tasklet_struct a, b, h;
  tasklet_init(&a, record, 1);
  tasklet_init(&b, record, 2);
  tasklet_init(&h, record, 3);
  tasklet_schedule(&a);
  tasklet_schedule(&b);
  tasklet_schedule(&a);  // scheduled already: nothing
  tasklet_hi_schedule(&h);
  serve();
  EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{3, 1, 2}));
  EXPECT_EQ(a.state, 0ul);
  // Scheduled again from its own run: runs again.
  tasklet_order.clear();
  tasklet_schedule(&a);
  serve();
  EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{1}));
}

KERNEL_TEST(Tasklet, DisabledTaskletWaitsQueuedUntilEnabled) {
  start();
  tasklet_order.clear();
  tasklet_struct t;
  tasklet_init(&t, record, 7);
  tasklet_disable(&t);
  tasklet_schedule(&t);
  for (int i = 0; i < 3; i++) serve();
  EXPECT_TRUE(tasklet_order.empty());
  EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
  EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ) << "re-queued, still pending";
  tasklet_enable(&t);
  serve();
  EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{7}));
  serve();
  EXPECT_EQ(tasklet_order.size(), 1u);
}

int self_left;
tasklet_struct* self_t;
void reschedule_self(unsigned long) {
  if (--self_left > 0) tasklet_schedule(self_t);
}

KERNEL_TEST(Tasklet, KillWaitsForASelfReschedulingTasklet) {
  start();
  tasklet_struct t;
  tasklet_init(&t, reschedule_self, 0);
  self_t = &t;
  self_left = 5;
  tasklet_schedule(&t);
  // Each pass serves one run; kill yields (letting interrupts in) until SCHED clears. No
  // interrupt serves it here, so serve it the way the tick would, from a bottom-half
  // enable.
  while (self_left > 0) {
    local_irq_enable();
    local_bh_disable();
    local_bh_enable();
    local_irq_disable();
  }
  tasklet_kill(&t);
  EXPECT_EQ(t.state, 0ul);
  EXPECT_EQ(self_left, 0);
}

KERNEL_TEST(Tasklet, DeadProcessorsTaskletsMoveBehindOwnInOrder) {
  start();
  tasklet_order.clear();
  tasklet_struct own, d1, d2, dh, gone;
  tasklet_init(&own, record, 1);
  tasklet_init(&d1, record, 2);
  tasklet_init(&d2, record, 3);
  tasklet_init(&dh, record, 4);
  tasklet_init(&gone, record, 5);
  tasklet_schedule(&own);
  bool was_online = cpu_online(1);
  set_cpu_online(1, false);
  // Queue the others as processor 1 would have (it is offline in this board).
  current_thread_info()->cpu = 1;
  tasklet_schedule(&d1);
  tasklet_schedule(&gone);
  tasklet_schedule(&d2);
  tasklet_hi_schedule(&dh);
  irq_stat.on(1).__softirq_pending = 0;
  current_thread_info()->cpu = 0;
  tasklet_kill_immediate(&gone, 1);
  tasklet_kill_immediate(&d2, 1);  // the last one: the list's tail moves back
  EXPECT_EQ(takeover_tasklets(1), 0);
  serve();
  EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{4, 1, 2}));
  // The dead lists are empty and usable again.
  tasklet_struct d3;
  tasklet_init(&d3, record, 3);
  current_thread_info()->cpu = 1;
  tasklet_schedule(&d3);
  irq_stat.on(1).__softirq_pending = 0;
  current_thread_info()->cpu = 0;
  EXPECT_EQ(takeover_tasklets(1), 0);
  tasklet_order.clear();
  serve();
  EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{3}));
  set_cpu_online(1, was_online);
}

// A tasklet scheduled again while it runs on the other processor runs there again after
// the current run, never at the same time.
struct Overlap {
  volatile int inside, max_inside, runs, started;
};
Overlap ov;
tasklet_struct ov_t;
void overlap_fn(unsigned long) {
  int now = __atomic_add_fetch(&ov.inside, 1, __ATOMIC_SEQ_CST);
  if (now > ov.max_inside) ov.max_inside = now;
  __atomic_store_n(&ov.started, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < 2000; i++) cpu_relax();
  __atomic_sub_fetch(&ov.inside, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&ov.runs, 1, __ATOMIC_SEQ_CST);
}

TEST(Tasklet, NeverRunsOnBothProcessorsAtOnce) {
  krevo_test::KernelEnv env;
  env.run([] {
    start();
    irq_stat.on(1).__softirq_pending = 0;
    ov = {};
    tasklet_init(&ov_t, overlap_fn, 0);
  });
  env.run_both(
      [] {
        tasklet_schedule(&ov_t);
        serve();
      },
      [] {
        while (!__atomic_load_n(&ov.started, __ATOMIC_SEQ_CST)) cpu_relax();
        tasklet_schedule(&ov_t);  // while CPU 0 runs it
        while (__atomic_load_n(&ov.runs, __ATOMIC_SEQ_CST) < 2) serve();
      });
  EXPECT_EQ(ov.runs, 2);
  EXPECT_EQ(ov.max_inside, 1);
}

}  // namespace

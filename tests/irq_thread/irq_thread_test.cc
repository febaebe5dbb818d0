// Interrupt handler threads on both processors with kthreadd running: a software level
// line whose device stays asserted until a thread function serves it; oneshot lines
// unmasked once after their last thread, a thread run again for events that came while
// it ran, forced threading under "threadirqs", synchronize_irq waiting for a running
// thread, and the exit hook of a thread that dies without being stopped.
#include <gtest/gtest.h>

#include <string>

#include "../task/task_support.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/irqdesc.h>
#include <krevo/preempt.h>
#include <krevo/sched_param.h>
#include <krevo/string.h>
#include <krevo/wait.h>

namespace {

using namespace task_test;
using namespace krevo;

constexpr unsigned kLine = 150;  // no controller of the board uses it

// The test chip: one level line whose mask it keeps itself.
struct SoftLine {
  volatile int asserted, masked;
  int masks, unmasks;
} line;

void s_mask(irq_data*) {
  line.masked = 1;
  line.masks++;
}
void s_unmask(irq_data*) {
  line.masked = 0;
  line.unmasks++;
}
irq_chip soft_chip = {.name = "soft", .mask = s_mask, .unmask = s_unmask};

// The device raises the line; an unmasked asserted line interrupts this processor.
void raise_line() {
  line.asserted = 1;
  unsigned long flags;
  local_irq_save(flags);
  if (!line.masked) do_IRQ(kLine);
  local_irq_restore(flags);
}

// Thread functions wait at their gate (asleep) until the test opens it, then serve the
// device.
struct Gate {
  wait_queue_head_t* wq;
  volatile int open, entered, runs, masked_at_entry;
  volatile int die;  // end the thread the way an oops in the function would
  char comm[TASK_COMM_LEN];
  int priority;
  unsigned policy;
  bool bh_disabled;
};
Gate gates[2];
wait_queue_head_t gate_wqs[2];

void reset() {
  line = {};
  for (int i = 0; i < 2; i++) {
    gates[i] = {};
    gates[i].wq = &gate_wqs[i];
    init_waitqueue_head(&gate_wqs[i]);
  }
  irq_set_chip_and_handler(kLine, &soft_chip, handle_level_irq);
}

void note_entry(Gate& g) {
  g.entered = g.entered + 1;
  g.masked_at_entry = line.masked;
  (void)strscpy(g.comm, current->comm, sizeof g.comm);
  g.priority = static_cast<int>(current->rt_priority);
  g.policy = current->policy;
  g.bh_disabled = in_softirq();
}

irqreturn_t gated(int, void* cookie) {
  Gate& g = *static_cast<Gate*>(cookie);
  note_entry(g);
  wait_event(*g.wq, [&g] { return g.open != 0; });
  if (g.die) do_exit(9);
  g.runs = g.runs + 1;
  line.asserted = 0;
  return IRQ_HANDLED;
}

void open_gate(Gate& g) {
  g.open = 1;
  wake_up(g.wq);
}

// A primary handler that serves the device and asks for its thread.
irqreturn_t quiet_and_wake(int, void*) {
  line.asserted = 0;
  return IRQ_WAKE_THREAD;
}

// A handler run by a thread under "threadirqs" (no waiting: served at once).
irqreturn_t served(int, void* cookie) {
  Gate& g = *static_cast<Gate*>(cookie);
  note_entry(g);
  g.runs = g.runs + 1;
  line.asserted = 0;
  return IRQ_HANDLED;
}

irq_desc* desc() { return irq_to_desc(kLine); }
int active() { return atomic_read(&desc()->threads_active); }

class IrqThread : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

TEST_F(IrqThread, OneshotLineStaysMaskedUntilTheThreadReturns) {
  with_kthreadd(env, [] {
    reset();
    Gate& g = gates[0];
    // The thread cannot be made: the request fails and leaves the line as it was.
    kthreadd_task->fail_nth = 1;
    EXPECT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_ONESHOT, "ts", &g), -ENOMEM);
    kthreadd_task->fail_nth = 0;
    EXPECT_EQ(desc()->actions, nullptr);
    EXPECT_TRUE(irqd_irq_disabled(&desc()->irq_data));

    ASSERT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_ONESHOT, "ts", &g), 0);
    task_struct* t = desc()->actions->thread;
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->comm, "irq/150-ts");
    EXPECT_EQ(t->policy, SCHED_FIFO);
    EXPECT_EQ(t->rt_priority, 50u);
    int unmasks = line.unmasks;
    raise_line();
    EXPECT_TRUE(line.masked);
    EXPECT_EQ(desc()->oneshot_mask, 1ul);
    EXPECT_EQ(active(), 1);
    run_until([&] { return g.entered == 1; });
    EXPECT_TRUE(g.masked_at_entry);
    EXPECT_TRUE(line.masked);  // the device is still asserted: no new event
    EXPECT_FALSE(synchronize_hardirq(kLine));  // no hard handler, a thread active
    open_gate(g);
    synchronize_irq(kLine);
    EXPECT_EQ(g.runs, 1);
    EXPECT_FALSE(line.masked);
    EXPECT_EQ(line.unmasks, unmasks + 1);
    EXPECT_EQ(desc()->oneshot_mask, 0ul);
    EXPECT_EQ(atomic_read(&desc()->threads_handled), 1);
    // Woken by cookie as the primary handler would.
    raise_line();
    EXPECT_EQ(active(), 1);
    synchronize_irq(kLine);
    irq_wake_thread(kLine, &g);
    synchronize_irq(kLine);
    EXPECT_EQ(g.runs, 3);
    EXPECT_EQ(line.unmasks, unmasks + 2);  // a line not masked stays as it is
    free_irq(kLine, &g);
    EXPECT_EQ(desc()->actions, nullptr);
  });
}

TEST_F(IrqThread, SharedOneshotLineUnmaskedAfterBothThreads) {
  with_kthreadd(env, [] {
    reset();
    ASSERT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "a", &gates[0]), 0);
    ASSERT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "b", &gates[1]), 0);
    int unmasks = line.unmasks;
    raise_line();
    EXPECT_EQ(desc()->oneshot_mask, 3ul);
    EXPECT_EQ(active(), 2);
    open_gate(gates[1]);
    run_until([] { return active() == 1; });
    EXPECT_TRUE(line.masked);
    EXPECT_EQ(desc()->oneshot_mask, 1ul);
    open_gate(gates[0]);
    synchronize_irq(kLine);
    EXPECT_FALSE(line.masked);
    EXPECT_EQ(line.unmasks, unmasks + 1);
    EXPECT_EQ(gates[0].runs + gates[1].runs, 2);
    free_irq(kLine, &gates[0]);
    free_irq(kLine, &gates[1]);
  });
}

// Events that come while the thread runs (the line is not oneshot: the primary handler
// serves the device) make it run once more, however many they were.
TEST_F(IrqThread, EventsDuringTheThreadRunItOnceMore) {
  with_kthreadd(env, [] {
    reset();
    Gate& g = gates[0];
    ASSERT_EQ(request_threaded_irq(kLine, quiet_and_wake, gated, 0, "ev", &g), 0);
    raise_line();
    run_until([&] { return g.entered == 1; });
    for (int i = 0; i < 3; i++) raise_line();
    EXPECT_FALSE(line.masked);
    EXPECT_EQ(active(), 2);  // the running cycle and the one pending
    open_gate(g);
    synchronize_irq(kLine);
    EXPECT_EQ(g.entered, 2);
    EXPECT_EQ(g.runs, 2);
    EXPECT_EQ(active(), 0);
    free_irq(kLine, &g);
  });
}

// Opens the gate only once the test sleeps in synchronize_irq.
int opener(void*) {
  run_until([] { return waitqueue_active(&desc()->threads_wait); });
  gates[0].open = 1;  // seen below: the thread was still active when the wait began
  wake_up(gates[0].wq);
  return 0;
}

TEST_F(IrqThread, SynchronizeWaitsForTheRunningThread) {
  with_kthreadd(env, [] {
    reset();
    Gate& g = gates[0];
    ASSERT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_ONESHOT, "sy", &g), 0);
    raise_line();
    run_until([&] { return g.entered == 1; });
    task_struct* o = kthread_create(opener, nullptr, "opener");
    ASSERT_FALSE(IS_ERR(o));
    get_task_struct(o);
    (void)wake_up_process(o);
    synchronize_irq(kLine);
    EXPECT_EQ(g.runs, 1);
    EXPECT_EQ(active(), 0);
    EXPECT_FALSE(line.masked);
    (void)kthread_stop(o);
    put_task_struct(o);
    free_irq(kLine, &g);
  });
}

TEST_F(IrqThread, ForcedThreadingRunsHandlersInThreads) {
  with_kthreadd(env, [] {
    reset();
    char opt[] = "";
    EXPECT_EQ(setup_forced_irqthreads(opt), 0);
    // A plain handler runs in the line's thread with bottom halves disabled.
    ASSERT_EQ(request_irq(kLine, served, 0, "fh", &gates[0]), 0);
    EXPECT_TRUE(desc()->actions->flags & IRQ_REQ_ONESHOT);
    EXPECT_EQ(desc()->actions->secondary, nullptr);
    raise_line();
    EXPECT_TRUE(line.masked);
    synchronize_irq(kLine);
    EXPECT_EQ(gates[0].runs, 1);
    EXPECT_STREQ(gates[0].comm, "irq/150-fh");
    EXPECT_TRUE(gates[0].bh_disabled);
    EXPECT_FALSE(line.masked);
    free_irq(kLine, &gates[0]);
    // A handler with a thread function: the function runs in the companion's thread.
    ASSERT_EQ(request_threaded_irq(kLine, quiet_and_wake, served, 0, "ft", &gates[1]), 0);
    irq_action* sec = desc()->actions->secondary;
    ASSERT_NE(sec, nullptr);
    ASSERT_NE(sec->thread, nullptr);
    EXPECT_STREQ(sec->thread->comm, "irq/150-s-ft");
    EXPECT_EQ(sec->thread->rt_priority, 49u);
    raise_line();
    synchronize_irq(kLine);
    EXPECT_EQ(gates[1].runs, 1);
    EXPECT_STREQ(gates[1].comm, "irq/150-s-ft");
    EXPECT_EQ(gates[1].priority, 49);
    EXPECT_FALSE(gates[1].bh_disabled);
    EXPECT_FALSE(line.masked);
    EXPECT_EQ(active(), 0);
    free_irq(kLine, &gates[1]);
    force_irqthreads = false;
  });
}

// A thread that dies inside its function (as an oops there ends it), with one more
// wake-up pending: its exit hook drops both counts and finishes the oneshot cycle.
TEST_F(IrqThread, DyingThreadLeavesTheLineUnmasked) {
  with_kthreadd(env, [] {
    reset();
    Gate& g = gates[0];
    ASSERT_EQ(request_threaded_irq(kLine, nullptr, gated, IRQ_REQ_ONESHOT, "kd", &g), 0);
    int pid = desc()->actions->thread->pid;
    LogCapture log;
    g.die = 1;
    raise_line();
    run_until([&] { return g.entered == 1; });
    irq_wake_thread(kLine, &g);
    EXPECT_EQ(active(), 2);
    open_gate(g);
    synchronize_irq(kLine);  // the exit hook balanced the count
    EXPECT_EQ(g.runs, 0);
    EXPECT_FALSE(line.masked);
    EXPECT_EQ(desc()->oneshot_mask, 0ul);
    const std::string want = "genirq: exiting task \"irq/150-kd\" (" + std::to_string(pid) +
                             ") is an active IRQ thread (irq 150)\n";
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    // The line no longer wakes the dead thread; freeing it still works.
    raise_line();
    EXPECT_EQ(active(), 0);
    free_irq(kLine, &g);
    EXPECT_EQ(desc()->actions, nullptr);
  });
}

}  // namespace

// Completions and simple wait queues: counts, the lasting done state, time-outs and
// signals, wake order, and waiting across the two processors.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/completion.h>
#include <krevo/errno.h>
#include <krevo/swait.h>

#include "common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;
using locking_test::spin_until;

KERNEL_TEST(Completion, CountsAndTheLastingDoneState) {
  completion c;
  init_completion(&c);
  complete(&c);
  complete(&c);
  EXPECT_TRUE(completion_done(&c));
  wait_for_completion(&c);
  EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));
  EXPECT_FALSE(completion_done(&c));
  // Without a count a timed wait gives 0 at once for a zero time-out.
  EXPECT_EQ(wait_for_completion_timeout(&c, 0), 0ul);
  complete_all(&c);
  for (int i = 0; i < 5; i++) wait_for_completion(&c);
  EXPECT_EQ(c.done, 0x7FFFFFFFu - 5);
  // A count that is there when the time runs out still succeeds.
  EXPECT_EQ(wait_for_completion_timeout(&c, 0), 1ul);
  EXPECT_EQ(wait_for_completion_timeout(&c, 7), 7ul);
  reinit_completion(&c);
  EXPECT_EQ(c.done, 0u);
}

KERNEL_TEST(Completion, TryWaitTakesNoLockWithoutACount) {
  completion c;
  init_completion(&c);
  spin_lock(&c.wait.lock);  // a try that took the lock would never return
  EXPECT_FALSE(try_wait_for_completion(&c));
  EXPECT_FALSE(completion_done(&c));
  spin_unlock(&c.wait.lock);
}

KERNEL_TEST(Completion, SignalsEndInterruptibleAndKillableWaits) {
  completion c;
  init_completion(&c);
  locking_test::set_signal_pending(current);
  EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 10), -ERESTARTSYS);
  EXPECT_TRUE(list_empty(&c.wait.head));
  // An ordinary signal does not end a killable wait: give it a count from the start.
  complete(&c);
  EXPECT_EQ(wait_for_completion_killable(&c), 0);
  // With a count there, a pending signal does not matter.
  complete(&c);
  EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
  EXPECT_EQ(c.done, 0u);
  locking_test::clear_signals(current);
  locking_test::set_kill_pending(current);
  EXPECT_EQ(wait_for_completion_killable(&c), -ERESTARTSYS);
  EXPECT_EQ(wait_for_completion_killable_timeout(&c, 5), -ERESTARTSYS);
  locking_test::clear_signals(current);
  EXPECT_EQ(current->state, TASK_RUNNING);
  local_irq_disable();
}

TEST(Completion, WaitersOnTheOtherProcessorPassOnePerComplete) {
  KernelEnv env;
  static completion c;
  static Atomic<int> passed;
  constexpr int N = 300;
  env.run([] { init_completion(&c); });
  env.run_both(
      [] {
        for (int i = 1; i <= N; i++) {
          // Every other round, wait until the waiter sleeps first.
          if (i % 2) spin_until([] { return waitqueue_active(&c.wait); });
          complete(&c);
          spin_until([&] { return passed.load() == i; });
        }
        local_irq_disable();
      },
      [] {
        for (int i = 1; i <= N; i++) {
          wait_for_completion(&c);
          passed.store(i);
        }
        local_irq_disable();
      });
  EXPECT_EQ(passed.load(), N);
  EXPECT_EQ(c.done, 0u);
}

TEST(Completion, CompleteAllReleasesEveryWaiter) {
  KernelEnv env;
  static completion c;
  static Atomic<int> left;
  env.run([] { init_completion(&c); });
  env.run_both(
      [] {
        spin_until([] { return waitqueue_active(&c.wait); });
        complete_all(&c);
        wait_for_completion(&c);
        local_irq_disable();
      },
      [] {
        EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
        left.store(1);
        local_irq_disable();
      });
  EXPECT_EQ(left.load(), 1);
  EXPECT_EQ(c.done, 0x7FFFFFFFu - 2);
}

KERNEL_TEST(SimpleWait, WakeOrderAndWakeAll) {
  swait_queue_head q;
  init_swait_queue_head(&q);
  // Entries with other tasks' records stand for sleepers: the last to queue is first.
  static task_struct tasks[3];
  swait_queue w[3];
  for (int i = 0; i < 3; i++) {
    tasks[i].state = TASK_UNINTERRUPTIBLE;
    INIT_LIST_HEAD(&w[i].task_list);
    {
      SpinLockIrqSave g(q.lock);
      __prepare_to_swait(&q, &w[i]);
    }
    w[i].task = &tasks[i];
  }
  swake_up(&q);
  EXPECT_EQ(tasks[2].state, TASK_RUNNING);
  EXPECT_EQ(tasks[1].state, TASK_UNINTERRUPTIBLE);
  EXPECT_TRUE(list_empty(&w[2].task_list));
  local_irq_enable();
  swake_up_all(&q);
  EXPECT_EQ(tasks[0].state, TASK_RUNNING);
  EXPECT_EQ(tasks[1].state, TASK_RUNNING);
  EXPECT_FALSE(swait_active(&q));
  EXPECT_FALSE(irqs_disabled());
  local_irq_disable();
}

KERNEL_TEST(SimpleWait, ASignalInALaterPassUnqueuesTheWaiter) {
  swait_queue_head q;
  init_swait_queue_head(&q);
  swait_queue w;
  init_swait_queue(&w);
  EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE), 0);
  EXPECT_TRUE(swait_active(&q));
  locking_test::set_signal_pending(current);
  EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
  // The waiter (a stack record) is off the queue though the loop skips finish_swait.
  EXPECT_FALSE(swait_active(&q));
  EXPECT_TRUE(list_empty(&w.task_list));
  EXPECT_EQ(swait_event_interruptible(q, [] { return false; }), -ERESTARTSYS);
  EXPECT_FALSE(swait_active(&q));
  locking_test::clear_signals(current);
  __set_current_state(TASK_RUNNING);
}

TEST(SimpleWait, SleepersOnTheOtherProcessorWake) {
  KernelEnv env;
  static swait_queue_head q;
  static Atomic<int> cond, queued;
  env.run([] { init_swait_queue_head(&q); });
  env.run_both(
      [] {
        for (int round = 1; round <= 200; round++) {
          spin_until([&] { return queued.load() == round; });
          cond.store(round);
          if (round % 2)
            swake_up(&q);
          else {
            local_irq_enable();
            swake_up_all(&q);
            local_irq_disable();
          }
        }
      },
      [] {
        for (int round = 1; round <= 200; round++) {
          queued.store(round);
          swait_event(q, [&] { return cond.load() == round; });
        }
      });
  EXPECT_FALSE(swait_active(&q));
}

}  // namespace

// Counting semaphores, read-write semaphores and per-CPU read-write semaphores: the
// trylock senses, hand-over of units and read grants, queue order, the killable writer,
// downgrade, readers and writers on both processors, and timed waits that run out.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/completion.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/percpu-rwsem.h>
#include <krevo/rwsem.h>
#include <krevo/semaphore.h>

#include "common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;
using locking_test::spin_until;

KERNEL_TEST(Semaphore, TrylockSenseAndTimeouts) {
  semaphore s;
  sema_init(&s, 1);
  EXPECT_EQ(down_trylock(&s), 0);  // taken
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(down_trylock(&s), 1);  // not taken
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(down_timeout(&s, 0), -ETIME);
  EXPECT_TRUE(list_empty(&s.wait_list));
  locking_test::set_signal_pending(current);
  EXPECT_EQ(down_interruptible(&s), -EINTR);
  EXPECT_EQ(down_timeout(&s, 0), -ETIME);  // uninterruptible: the time-out counts
  locking_test::set_kill_pending(current);
  EXPECT_EQ(down_killable(&s), -EINTR);
  locking_test::clear_signals(current);
  up(&s);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(down_interruptible(&s), 0);
  EXPECT_EQ(current->state, TASK_RUNNING);
  local_irq_disable();
}

TEST(Semaphore, UpHandsTheUnitToTheSleeperOnTheOtherProcessor) {
  KernelEnv env;
  static semaphore s;
  static Atomic<int> got;
  constexpr int N = 200;
  env.run([] { sema_init(&s, 0); });
  env.run_both(
      [] {
        for (int i = 1; i <= N; i++) {
          spin_until([] { return !list_empty(&s.wait_list); });
          up(&s);
          // The unit went to the sleeper, never through the count.
          EXPECT_EQ(s.count, 0u);
          spin_until([&] { return got.load() == i; });
        }
      },
      [] {
        for (int i = 1; i <= N; i++) {
          down(&s);
          got.store(i);
        }
        local_irq_disable();
      });
  EXPECT_EQ(got.load(), N);
}

// A queue built by hand: waiter records for fake tasks, in the order given.
struct Queue {
  static inline task_struct tasks[4];
  rwsem_waiter w[4];
  void build(rw_semaphore* sem, const char* types) {
    for (int i = 0; types[i]; i++) {
      tasks[i].state = TASK_UNINTERRUPTIBLE;
      w[i].task = &tasks[i];
      w[i].type = types[i] == 'r' ? RWSEM_WAITING_FOR_READ : RWSEM_WAITING_FOR_WRITE;
      list_add_tail(&w[i].list, &sem->wait_list);
    }
  }
};

KERNEL_TEST(RwSem, UpWriteGrantsTheReadersAtTheHead) {
  rw_semaphore sem;
  init_rwsem(&sem);
  down_write(&sem);
  EXPECT_EQ(sem.count, -1);
  Queue q;
  q.build(&sem, "rrwr");
  up_write(&sem);
  EXPECT_EQ(sem.count, 2);
  EXPECT_EQ(q.w[0].task, nullptr);  // granted
  EXPECT_EQ(q.w[1].task, nullptr);
  EXPECT_EQ(Queue::tasks[0].state, TASK_RUNNING);
  EXPECT_EQ(Queue::tasks[1].state, TASK_RUNNING);
  EXPECT_EQ(sem.wait_list.next, &q.w[2].list);  // the writer and the last reader wait
  EXPECT_EQ(Queue::tasks[2].state, TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(Queue::tasks[3].state, TASK_UNINTERRUPTIBLE);
  // The last reader out wakes the writer at the head (without granting).
  up_read(&sem);
  EXPECT_EQ(Queue::tasks[2].state, TASK_UNINTERRUPTIBLE);
  up_read(&sem);
  EXPECT_EQ(Queue::tasks[2].state, TASK_RUNNING);
  EXPECT_EQ(sem.count, 0);
  // A writer that runs while it is free takes it though the woken writer is queued.
  EXPECT_EQ(down_write_trylock(&sem), 1);
  EXPECT_EQ(down_read_trylock(&sem), 0);
  up_write(&sem);
  list_del(&q.w[2].list);
  list_del(&q.w[3].list);
}

KERNEL_TEST(RwSem, DowngradeLeavesAWriterAtTheHeadQueued) {
  rw_semaphore sem;
  init_rwsem(&sem);
  down_write(&sem);
  Queue q;
  q.build(&sem, "wr");
  downgrade_write(&sem);
  EXPECT_EQ(sem.count, 1);
  EXPECT_EQ(Queue::tasks[0].state, TASK_UNINTERRUPTIBLE);
  EXPECT_NE(q.w[1].task, nullptr);
  // A reader does not pass a queued waiter.
  EXPECT_EQ(down_read_trylock(&sem), 0);
  list_del(&q.w[0].list);
  list_del(&q.w[1].list);
  up_read(&sem);
  EXPECT_EQ(sem.count, 0);
  // With a reader at the head, downgrade grants it.
  down_write(&sem);
  q.build(&sem, "r");
  downgrade_write(&sem);
  EXPECT_EQ(sem.count, 2);
  EXPECT_EQ(q.w[0].task, nullptr);
  EXPECT_TRUE(list_empty(&sem.wait_list));
}

KERNEL_TEST(RwSem, KilledWriterGrantsOnlyWhenReadersHold) {
  struct Case {
    bool writer_holds;
    s32 count_after;
    bool granted;
  };
  for (Case c : {Case{true, -1, false}, Case{false, 2, true}}) {
    rw_semaphore sem;
    init_rwsem(&sem);
    if (c.writer_holds)
      down_write(&sem);
    else
      down_read(&sem);
    Queue q;
    q.build(&sem, "r");
    locking_test::set_kill_pending(current);
    EXPECT_EQ(down_write_killable(&sem), -EINTR);
    locking_test::clear_signals(current);
    EXPECT_EQ(sem.count, c.count_after);
    EXPECT_EQ(q.w[0].task == nullptr, c.granted);
    if (!c.granted) list_del(&q.w[0].list);
    EXPECT_TRUE(list_empty(&sem.wait_list));
  }
}

TEST(RwSem, IsLockedWhileTheOtherProcessorHoldsTheWaitLock) {
  KernelEnv env;
  static rw_semaphore sem;
  static Atomic<int> phase;
  env.run([] { init_rwsem(&sem); });
  env.run_both(
      [] {
        spin_lock(&sem.wait_lock);
        phase.store(1);
        spin_until([] { return phase.load() == 2; });
        spin_unlock(&sem.wait_lock);
      },
      [] {
        spin_until([] { return phase.load() == 1; });
        EXPECT_EQ(rwsem_is_locked(&sem), 1);
        phase.store(2);
        spin_until([] { return !spin_is_locked(&sem.wait_lock); });
        EXPECT_EQ(rwsem_is_locked(&sem), 0);
      });
}

TEST(RwSem, ReaderQueuesBehindAWaitingWriter) {
  // CPU 0 holds it for reading (activity 1) while CPU 1's writer waits; a new reader
  // on CPU 0 does not overtake the writer; the writer comes first, then the reader.
  KernelEnv env;
  static rw_semaphore sem;
  static Atomic<int> order[2], n;
  env.run([] { init_rwsem(&sem); });
  env.run_both(
      [] {
        down_read(&sem);
        spin_until([] { return !list_empty(&sem.wait_list); });
        EXPECT_EQ(down_read_trylock(&sem), 0);
        up_read(&sem);
        down_read(&sem);  // queues behind the writer (or enters after it left)
        order[n.fetch_add(1)].store(1);
        up_read(&sem);
      },
      [] {
        spin_until([] { return sem.count == 1; });
        down_write(&sem);
        order[n.fetch_add(1)].store(2);
        up_write(&sem);
      });
  EXPECT_EQ(order[0].load(), 2);
  EXPECT_EQ(order[1].load(), 1);
}

TEST(RwSem, ReadersAndWritersOnBothProcessors) {
  KernelEnv env;
  static rw_semaphore sem;
  static u32 a, b;
  constexpr int N = 5000;
  env.run([] { init_rwsem(&sem); a = b = 0; });
  auto work = [](bool writer_first) {
    return [writer_first] {
      for (int i = 0; i < N; i++) {
        if ((i % 3 == 0) == writer_first) {
          WriteSemGuard g(sem);
          WRITE_ONCE(a, a + 1);
          WRITE_ONCE(b, b + 1);
        } else {
          ReadSemGuard g(sem);
          EXPECT_EQ(READ_ONCE(a), READ_ONCE(b));
        }
      }
    };
  };
  env.run_both(work(true), work(false));
  EXPECT_EQ(sem.count, 0);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(PercpuRwSem, WriterWaitsForReadersOnBothProcessors) {
  KernelEnv env;
  static percpu_rw_semaphore sem;
  static u32 a, b;
  constexpr int N = 3000;
  env.run([] {
    ASSERT_EQ(percpu_init_rwsem(&sem), 0);
    a = b = 0;
  });
  auto work = [](int cpu) {
    return [cpu] {
      for (int i = 0; i < N; i++) {
        if (i % 4 == cpu) {
          percpu_down_write(&sem);
          EXPECT_EQ(sem.readers_block, 1);
          WRITE_ONCE(a, a + 1);
          WRITE_ONCE(b, b + 1);
          percpu_up_write(&sem);
        } else {
          percpu_down_read(&sem);
          EXPECT_EQ(READ_ONCE(a), READ_ONCE(b));
          percpu_up_read(&sem);
        }
      }
      // A try never sleeps: without a writer it succeeds.
      if (percpu_down_read_trylock(&sem)) percpu_up_read(&sem);
    };
  };
  env.run_both(work(0), work(1));
  env.run([] {
    EXPECT_EQ(*__per_cpu_ptr(sem.read_count, 0) + *__per_cpu_ptr(sem.read_count, 1), 0u);
    EXPECT_EQ(sem.readers_block, 0);
    percpu_free_rwsem(&sem);
    percpu_free_rwsem(&sem);  // harmless twice
    EXPECT_EQ(sem.read_count, nullptr);
  });
}

}  // namespace

namespace {

TEST(TimedWaits, EndWhenTheirJiffiesHavePassed) {
  // CPU 1 sleeps in three timed waits that nothing ends but time; CPU 0 ticks jiffies
  // on (as the tick would) until all three have run out.
  KernelEnv env;
  static wait_queue_head q;
  static completion c;
  static semaphore s;
  static Atomic<int> done;
  static long results[3];
  env.run([] {
    init_waitqueue_head(&q);
    init_completion(&c);
    sema_init(&s, 0);
  });
  env.run_both(
      [] {
        while (!done.load()) {
          jiffies = jiffies + 1;
          for (int i = 0; i < 50; i++) cpu_relax();
        }
      },
      [] {
        results[0] = wait_event_timeout(q, [] { return false; }, 5);
        results[1] = static_cast<long>(wait_for_completion_timeout(&c, 5));
        results[2] = down_timeout(&s, 5);
        done.store(1);
        local_irq_disable();
      });
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], -ETIME);
  EXPECT_TRUE(list_empty(&q.head));
  EXPECT_TRUE(list_empty(&c.wait.head));
  EXPECT_TRUE(list_empty(&s.wait_list));
}

}  // namespace

// The line-discipline semaphore: the count's biases, try-locks, a zero-timeout writer,
// writer preference, a reader that times out in the queue, and a stress run of readers
// and writers on both processors.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/jiffies.h>
#include <krevo/sched.h>
#include <krevo/tty_ldisc.h>

#include "../locking/common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;
using locking_test::spin_until;

KERNEL_TEST(Ldsem, BiasesAndTrylocks) {
  ld_semaphore sem;
  __init_ldsem(&sem, "test");
  EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
  EXPECT_EQ(sem.count.load(), 2);
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
  // A writer with no time to wait gives up at once and leaves the count as it was.
  EXPECT_EQ(ldsem_down_write(&sem, 0), 0);
  EXPECT_EQ(sem.count.load(), 2);
  EXPECT_TRUE(list_empty(&sem.write_wait));
  ldsem_up_read(&sem);
  ldsem_up_read(&sem);
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
  EXPECT_EQ(sem.count.load(), -0xFFFF);
  EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
  EXPECT_EQ(ldsem_down_read(&sem, 0), 0);
  EXPECT_EQ(sem.count.load(), -0xFFFF);
  EXPECT_TRUE(list_empty(&sem.read_wait));
  EXPECT_EQ(sem.wait_readers, 0u);
  ldsem_up_write(&sem);
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(ldsem_down_write_trylock(&sem), 1);
  ldsem_up_write(&sem);
  EXPECT_EQ(sem.count.load(), 0);
}

TEST(Ldsem, ReaderQueuesBehindAWaitingWriterWhichGoesFirst) {
  // CPU 0 reads; CPU 1's writer waits; a second reader on CPU 0 must queue although only
  // readers hold the lock; when CPU 0's first hold goes, the writer runs before it.
  KernelEnv env;
  static ld_semaphore sem;
  static Atomic<int> order[2], n;
  n.store(0);
  env.run([] { __init_ldsem(&sem, "test"); });
  env.run_both(
      [] {
        EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
        spin_until([] {
          SpinLockIrqSave g(sem.wait_lock);
          return !list_empty(&sem.write_wait);
        });
        EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
        ldsem_up_read(&sem);
        EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
        order[n.fetch_add(1)].store(1);
        ldsem_up_read(&sem);
      },
      [] {
        spin_until([] { return sem.count.load() == 1; });
        EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
        order[n.fetch_add(1)].store(2);
        ldsem_up_write(&sem);
        local_irq_disable();
      });
  EXPECT_EQ(order[0].load(), 2);
  EXPECT_EQ(order[1].load(), 1);
  EXPECT_EQ(sem.count.load(), 0);
}

TEST(Ldsem, AReaderThatTimesOutLeavesTheCountSound) {
  // CPU 1 holds the write lock while CPU 0's reader waits 5 jiffies and gives up; the
  // writer's release then finds nobody to grant and the count returns to 0.
  KernelEnv env;
  static ld_semaphore sem;
  static Atomic<int> held, reader_done;
  static int got;
  held.store(0);
  reader_done.store(0);
  env.run([] { __init_ldsem(&sem, "test"); });
  env.run_both(
      [] {
        spin_until([] { return held.load() == 1; });
        got = ldsem_down_read(&sem, 5);
        reader_done.store(1);
      },
      [] {
        EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
        held.store(1);
        while (!reader_done.load()) {
          jiffies = jiffies + 1;
          for (int i = 0; i < 50; i++) cpu_relax();
        }
        EXPECT_EQ(sem.wait_readers, 0u);
        ldsem_up_write(&sem);
        local_irq_disable();
      });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_TRUE(list_empty(&sem.read_wait));
  env.run([] {
    EXPECT_EQ(ldsem_down_write_trylock(&sem), 1);
    ldsem_up_write(&sem);
  });
}

TEST(Ldsem, ReadersAndWritersOnBothProcessors) {
  KernelEnv env;
  static ld_semaphore sem;
  static u32 a, b;
  static Atomic<int> readers_in;
  constexpr int N = 4000;
  env.run([] {
    __init_ldsem(&sem, "test");
    a = b = 0;
  });
  auto work = [](int seed) {
    return [seed] {
      for (int i = 0; i < N; i++) {
        if ((i + seed) % 3 == 0) {
          EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
          EXPECT_EQ(readers_in.load(), 0);
          WRITE_ONCE(a, a + 1);
          WRITE_ONCE(b, b + 1);
          ldsem_up_write(&sem);
        } else {
          EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
          readers_in.fetch_add(1);
          EXPECT_EQ(READ_ONCE(a), READ_ONCE(b));
          readers_in.fetch_sub(1);
          ldsem_up_read(&sem);
        }
      }
      if (seed) local_irq_disable();
    };
  };
  env.run_both(work(0), work(1));
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(a, b);
  u32 writes = 0;
  for (int seed = 0; seed < 2; seed++)
    for (int i = 0; i < N; i++) writes += (i + seed) % 3 == 0;
  EXPECT_EQ(a, writes);
  EXPECT_TRUE(list_empty(&sem.read_wait));
  EXPECT_TRUE(list_empty(&sem.write_wait));
}

}  // namespace

// Mutexes and wait/wound mutexes: the owner word and its flags, interrupted and killed
// waits, the hand-off, the counter form, the wait/wound back-off, and sleeping and waking
// across the two processors.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/errno.h>
#include <krevo/mutex.h>

#include "common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;
using locking_test::spin_until;

unsigned long word_of(task_struct* t) { return reinterpret_cast<unsigned long>(t); }

KERNEL_TEST(Mutex, UncontendedAndTrylock) {
  mutex m;
  mutex_init(&m);
  mutex_lock(&m);
  EXPECT_EQ(m.owner.load(), word_of(current));
  EXPECT_TRUE(mutex_is_locked(&m));
  EXPECT_EQ(mutex_trylock(&m), 0);
  mutex_unlock(&m);
  EXPECT_EQ(m.owner.load(), 0ul);
  // A free lock with the waiters bit left: trylock takes it and keeps the bit.
  m.owner.store(MUTEX_FLAG_WAITERS);
  EXPECT_FALSE(mutex_is_locked(&m));
  ASSERT_EQ(mutex_trylock(&m), 1);
  EXPECT_EQ(m.owner.load(), word_of(current) | MUTEX_FLAG_WAITERS);
  mutex_unlock(&m);  // slow path: an empty list, nobody to wake
  EXPECT_EQ(m.owner.load(), MUTEX_FLAG_WAITERS);
}

KERNEL_TEST(Mutex, AtomicDecAndLock) {
  mutex m;
  mutex_init(&m);
  atomic_t c = ATOMIC_INIT(3);
  EXPECT_EQ(atomic_dec_and_mutex_lock(&c, &m), 0);
  EXPECT_EQ(atomic_read(&c), 2);
  EXPECT_FALSE(mutex_is_locked(&m));
  atomic_set(&c, 1);
  EXPECT_EQ(atomic_dec_and_mutex_lock(&c, &m), 1);
  EXPECT_EQ(atomic_read(&c), 0);
  EXPECT_EQ(__mutex_owner(&m), current);
  mutex_unlock(&m);
}

KERNEL_TEST(Mutex, HandOffNeverPassesThroughFree) {
  // The head waiter asked for a hand-off: unlock stores it as owner with the waiters bit.
  mutex m;
  mutex_init(&m);
  static task_struct waiter_task;
  mutex_waiter w;
  w.task = &waiter_task;
  list_add_tail(&w.list, &m.wait_list);
  mutex_lock(&m);
  m.owner.fetch_or(MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
  waiter_task.state = TASK_UNINTERRUPTIBLE;
  mutex_unlock(&m);
  EXPECT_EQ(m.owner.load(), word_of(&waiter_task) | MUTEX_FLAG_WAITERS);
  EXPECT_EQ(waiter_task.state, TASK_RUNNING);
  EXPECT_EQ(mutex_trylock(&m), 0);
  list_del(&w.list);
}

struct Contended {
  static inline mutex m;
  static inline task_struct* sleeper;
  static inline Atomic<int> result{1};
};

TEST(Mutex, InterruptedWaiterLeavesAndTheWaitersBitStays) {
  KernelEnv env;
  using C = Contended;
  env.run([] {
    mutex_init(&C::m);
    C::result.store(1);
    C::sleeper = nullptr;
  });
  env.run_both(
      [] {
        mutex_lock(&C::m);
        spin_until([] { return !list_empty_careful(&C::m.wait_list); });
        locking_test::set_signal_pending(READ_ONCE(C::sleeper));
        spin_until([] { return C::result.load() != 1; });
        EXPECT_TRUE(list_empty(&C::m.wait_list));
        EXPECT_EQ(C::m.owner.load() & MUTEX_FLAG_WAITERS, MUTEX_FLAG_WAITERS);
        mutex_unlock(&C::m);
        EXPECT_EQ(C::m.owner.load(), MUTEX_FLAG_WAITERS);
      },
      [] {
        WRITE_ONCE(C::sleeper, current);
        spin_until([] { return mutex_is_locked(&C::m); });
        C::result.store(mutex_lock_interruptible(&C::m));
        locking_test::clear_signals(current);
      });
  EXPECT_EQ(C::result.load(), -EINTR);
}

TEST(Mutex, KillableWaitIgnoresOrdinarySignals) {
  KernelEnv env;
  using C = Contended;
  static Atomic<int> phase;
  env.run([] {
    mutex_init(&C::m);
    C::result.store(1);
    C::sleeper = nullptr;
  });
  auto queued = [] { return !list_empty_careful(&C::m.wait_list); };
  env.run_both(
      [queued] {
        mutex_lock(&C::m);
        phase.store(1);
        spin_until(queued);
        locking_test::set_signal_pending(READ_ONCE(C::sleeper));
        for (int i = 0; i < 2000; i++) cpu_relax();
        EXPECT_EQ(C::result.load(), 1);  // still waiting
        locking_test::set_kill_pending(READ_ONCE(C::sleeper));
        spin_until([] { return C::result.load() != 1; });
        mutex_unlock(&C::m);
        // Once more: an ordinary signal is pending when the lock comes free.
        spin_until([] { return phase.load() == 2; });
        mutex_lock(&C::m);
        phase.store(3);
        spin_until(queued);
        locking_test::set_signal_pending(READ_ONCE(C::sleeper));
        mutex_unlock(&C::m);
      },
      [] {
        WRITE_ONCE(C::sleeper, current);
        spin_until([] { return phase.load() == 1; });
        C::result.store(mutex_lock_killable(&C::m));
        EXPECT_EQ(C::result.load(), -EINTR);
        locking_test::clear_signals(current);
        phase.store(2);
        spin_until([] { return phase.load() == 3; });
        EXPECT_EQ(mutex_lock_killable(&C::m), 0);
        EXPECT_EQ(__mutex_owner(&C::m), current);
        mutex_unlock(&C::m);
        locking_test::clear_signals(current);
      });
}

TEST(Mutex, ExcludesAcrossProcessorsWithSleepingContenders) {
  KernelEnv env;
  static mutex m;
  static u32 counter;
  static Atomic<int> inside, slow;
  constexpr int N = 20000;
  env.run([] { mutex_init(&m); });
  auto work = [] {
    for (int i = 0; i < N; i++) {
      MutexGuard g(m);
      EXPECT_EQ(inside.fetch_add(1), 0);
      if (m.owner.load() & MUTEX_FLAG_WAITERS) slow.fetch_add(1);
      WRITE_ONCE(counter, READ_ONCE(counter) + 1);
      inside.fetch_sub(1);
    }
  };
  env.run_both(work, work);
  EXPECT_EQ(counter, 2u * N);
  EXPECT_EQ(m.owner.load() & ~MUTEX_FLAGS, 0ul);
  EXPECT_TRUE(list_empty(&m.wait_list));
}

KERNEL_TEST(WwMutex, RelockAndUnlockBookkeeping) {
  ww_mutex a;
  mutex_init(&a.base);
  ww_acquire_ctx ctx{current, 5, 0};
  ASSERT_EQ(__ww_mutex_lock(&a, &ctx), 0);
  EXPECT_EQ(a.ctx, &ctx);
  EXPECT_EQ(ctx.acquired, 1u);
  EXPECT_EQ(__ww_mutex_lock(&a, &ctx), -EALREADY);
  ww_mutex_unlock(&a);
  EXPECT_EQ(a.ctx, nullptr);
  EXPECT_EQ(ctx.acquired, 0u);
  EXPECT_FALSE(mutex_is_locked(&a.base));
}

TEST(WwMutex, YoungerBacksOffAndOlderWaits) {
  // CPU 0 (stamp 10, older) holds A; CPU 1 (stamp 20, younger) holds B and meets A: -45.
  // Then CPU 1 holds B again and CPU 0, holding A, waits for B instead of backing off.
  KernelEnv env;
  static ww_mutex a, b;
  static ww_acquire_ctx old_ctx, young_ctx;
  static Atomic<int> phase, young_result{1}, old_result{1};
  env.run([] {
    mutex_init(&a.base);
    mutex_init(&b.base);
  });
  env.run_both(
      [] {
        old_ctx = {current, 10, 0};
        ASSERT_EQ(__ww_mutex_lock(&a, &old_ctx), 0);
        phase.store(1);
        spin_until([] { return young_result.load() != 1; });
        // B is held by the younger context: the older one waits for it.
        phase.store(2);
        old_result.store(__ww_mutex_lock(&b, &old_ctx));
        EXPECT_EQ(old_ctx.acquired, 2u);
        ww_mutex_unlock(&b);
        ww_mutex_unlock(&a);
      },
      [] {
        young_ctx = {current, 20, 0};
        spin_until([] { return phase.load() == 1; });
        ASSERT_EQ(__ww_mutex_lock(&b, &young_ctx), 0);
        young_result.store(__ww_mutex_lock(&a, &young_ctx));
        spin_until([] { return phase.load() == 2; });
        spin_until([] { return b.base.owner.load() & MUTEX_FLAG_WAITERS; });
        ww_mutex_unlock(&b);
      });
  EXPECT_EQ(young_result.load(), -EDEADLK);
  EXPECT_EQ(old_result.load(), 0);
  EXPECT_EQ(young_ctx.acquired, 0u);
  EXPECT_EQ(old_ctx.acquired, 0u);
}

}  // namespace

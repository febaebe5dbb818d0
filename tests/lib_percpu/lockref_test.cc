// Lock-and-count references and the dropping of a count with the lock taken at zero.
#include <gtest/gtest.h>

#include <krevo/lockref.h>
#include "krevo_test.h"

using namespace krevo;

namespace {

TEST(Lockref, GetAndPut) {
  krevo_test::KernelEnv env;
  env.run([] {
    lockref lr{};
    lr.count = 0;
    EXPECT_EQ(lockref_get_not_zero(&lr), 0);
    EXPECT_FALSE(spin_is_locked(&lr.lock));
    EXPECT_EQ(lockref_get_not_dead(&lr), 1);  // 0 is not dead
    EXPECT_EQ(lr.count, 1);
    EXPECT_EQ(lockref_get_not_zero(&lr), 1);
    lockref_get(&lr);
    EXPECT_EQ(lr.count, 3);
    EXPECT_EQ(lockref_put_or_lock(&lr), 1);
    EXPECT_EQ(lockref_put_or_lock(&lr), 1);
    EXPECT_EQ(lr.count, 1);
    EXPECT_EQ(lockref_put_or_lock(&lr), 0);  // last one: lock held for the caller
    EXPECT_TRUE(spin_is_locked(&lr.lock));
    lr.count = 0;
    spin_unlock(&lr.lock);
    EXPECT_EQ(lockref_get_or_lock(&lr), 0);
    EXPECT_TRUE(spin_is_locked(&lr.lock));
    lockref_mark_dead(&lr);
    EXPECT_EQ(lr.count, -128);
    spin_unlock(&lr.lock);
    EXPECT_EQ(lockref_get_not_dead(&lr), 0);
    EXPECT_EQ(lockref_put_return(&lr), -1);
    lr.count = 2;
    EXPECT_EQ(lockref_get_or_lock(&lr), 1);
    EXPECT_EQ(lr.count, 3);
    EXPECT_FALSE(spin_is_locked(&lr.lock));
  });
}

TEST(LockrefDeathTest, MarkDeadWithoutTheLockIsAKernelBug) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          lockref lr{};
          lockref_mark_dead(&lr);
        });
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Lockref, AtomicDecAndLock) {
  krevo_test::KernelEnv env;
  env.run([] {
    DEFINE_SPINLOCK(lock);
    atomic_t c = ATOMIC_INIT(5);
    EXPECT_EQ(_atomic_dec_and_lock(&c, &lock), 0);
    EXPECT_EQ(atomic_read(&c), 4);
    EXPECT_FALSE(spin_is_locked(&lock));
    atomic_set(&c, 1);
    EXPECT_EQ(_atomic_dec_and_lock(&c, &lock), 1);
    EXPECT_EQ(atomic_read(&c), 0);
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock(&lock);
  });
}

TEST(Lockref, DecAndLockOnBothProcessorsReachesZeroOnce) {
  // Both processors drop references from one count; exactly one drop finds zero, and it
  // holds the lock when it does.
  krevo_test::KernelEnv env;
  static atomic_t count;
  static spinlock_t lock;
  static int zero_hits[2];
  constexpr int N = 20000;
  env.run([] {
    spin_lock_init(&lock);
    atomic_set(&count, 2 * N);
  });
  auto drop = [](int cpu) {
    return [cpu] {
      for (int i = 0; i < N; i++) {
        if (_atomic_dec_and_lock(&count, &lock)) {
          EXPECT_EQ(atomic_read(&count), 0);
          zero_hits[cpu]++;
          spin_unlock(&lock);
        }
      }
    };
  };
  env.run_both(drop(0), drop(1));
  EXPECT_EQ(zero_hits[0] + zero_hits[1], 1);
  env.run([] { EXPECT_EQ(atomic_read(&count), 0); });
}

}  // namespace

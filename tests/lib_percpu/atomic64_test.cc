// 64-bit atomics on hashed locks.
#include <gtest/gtest.h>

#include <krevo/atomic64.h>
#include "krevo_test.h"

using namespace krevo;

namespace {

TEST(Atomic64, CarriesAndBorrowsBetweenWords) {
  krevo_test::KernelEnv env;
  env.run([] {
    atomic64_t v = ATOMIC64_INIT(0x00000000FFFFFFFFll);
    atomic64_add(1, &v);
    EXPECT_EQ(atomic64_read(&v), 0x0000000100000000ll);
    atomic64_set(&v, 0);
    atomic64_sub(1, &v);
    EXPECT_EQ(atomic64_read(&v), -1);
    EXPECT_EQ(atomic64_add_return(0x100000000ll, &v), 0xFFFFFFFFll);
    EXPECT_EQ(atomic64_fetch_sub(0xFFFFFFFFll, &v), 0xFFFFFFFFll);
    EXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, INT64_MAX);
    EXPECT_EQ(atomic64_add_return(1, &v), INT64_MIN);  // wraps
  });
}

TEST(Atomic64, OperationsAndResults) {
  krevo_test::KernelEnv env;
  env.run([] {
    atomic64_t v = ATOMIC64_INIT(static_cast<s64>(0xF0F0F0F0F0F0F0F0ull));
    EXPECT_EQ(atomic64_fetch_and(0x0FFFFFFFFFFFFFFFll, &v), static_cast<s64>(0xF0F0F0F0F0F0F0F0ull));
    EXPECT_EQ(atomic64_or_return(0x0F00000000000000ll, &v), 0x0FF0F0F0F0F0F0F0ll);
    EXPECT_EQ(atomic64_xor_return(0x0FF0F0F0F0F0F0F0ll, &v), 0);
    EXPECT_EQ(atomic64_fetch_or(5, &v), 0);
    EXPECT_EQ(atomic64_and_return(4, &v), 4);
    EXPECT_EQ(atomic64_fetch_xor(6, &v), 4);
    EXPECT_EQ(atomic64_sub_return(3, &v), -1);
    EXPECT_EQ(atomic64_fetch_add(1, &v), -1);

    EXPECT_EQ(atomic64_cmpxchg(&v, 1, 7), 0);  // no match: unchanged
    EXPECT_EQ(atomic64_read(&v), 0);
    EXPECT_EQ(atomic64_cmpxchg(&v, 0, 1ll << 40), 0);
    EXPECT_EQ(atomic64_xchg(&v, 9), 1ll << 40);
    EXPECT_EQ(atomic64_add_unless(&v, 1, 9), 0);  // value equals u
    EXPECT_EQ(atomic64_read(&v), 9);
    EXPECT_EQ(atomic64_add_unless(&v, 1, 8), 1);
    EXPECT_EQ(atomic64_read(&v), 10);

    atomic64_set(&v, 0);
    EXPECT_EQ(atomic64_dec_if_positive(&v), -1);
    EXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, 1);
    EXPECT_EQ(atomic64_dec_if_positive(&v), 0);
    EXPECT_EQ(atomic64_read(&v), 0);
  });
}

KERNEL_TEST(Atomic64, LockChoice) {
  // Same 64-byte line: same lock. Lines 64 bytes apart hash on their own bits.
  for (uintptr_t a : {0x80001000u, 0x80001040u, 0x8FFFFFC0u}) {
    for (uintptr_t off = 0; off < 64; off += 8)
      EXPECT_EQ(atomic64_lock_index(a + off), atomic64_lock_index(a));
    EXPECT_NE(atomic64_lock_index(a + 64), atomic64_lock_index(a));
  }
  EXPECT_EQ(atomic64_lock_index(0x40 | 0x4000 | 0x400000), 1u ^ 1u ^ 1u);
}

TEST(Atomic64, BothProcessorsAddWithoutLosingCarries) {
  krevo_test::KernelEnv env;
  // Three values: two in one line (one lock), one elsewhere; both processors hammer them.
  alignas(64) static atomic64_t vals[9];
  constexpr int N = 20000;
  env.run([] {
    for (auto& v : vals) atomic64_set(&v, 0xFFFFFF00ll);
  });
  auto work = [](s64 step) {
    return [step] {
      for (int i = 0; i < N; i++) {
        atomic64_add(step, &vals[0]);
        atomic64_fetch_add(step, &vals[1]);
        atomic64_add_return(step, &vals[8]);
      }
    };
  };
  env.run_both(work(3), work(-1));
  env.run([] {
    for (int i : {0, 1, 8}) EXPECT_EQ(atomic64_read(&vals[i]), 0xFFFFFF00ll + 2ll * N) << i;
  });
}

}  // namespace

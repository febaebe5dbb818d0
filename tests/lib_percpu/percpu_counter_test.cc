// Approximate per-processor counters.
#include "common.h"

#include <krevo/percpu.h>

using namespace krevo;

namespace {

using PercpuCounter = lib_percpu::TwoCpus;

TEST_F(PercpuCounter, DeltasReachTheTotalInBatches) {
  env.run([] {
    EXPECT_EQ(percpu_counter_batch, 32);
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 100, GFP_KERNEL), 0);
    for (int i = 0; i < 31; i++) percpu_counter_add(&c, 1);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(*this_cpu_ptr(c.counters), 31);
    EXPECT_EQ(percpu_counter_sum(&c), 131);
    percpu_counter_add(&c, 1);  // the 32nd moves all 32 over
    EXPECT_EQ(percpu_counter_read(&c), 132);
    EXPECT_EQ(*this_cpu_ptr(c.counters), 0);
    percpu_counter_add(&c, -32);  // a whole batch at once
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(*this_cpu_ptr(c.counters), 0);
    __percpu_counter_add(&c, 5, 4);  // a caller's own batch
    EXPECT_EQ(percpu_counter_read(&c), 105);
    percpu_counter_add(&c, 7);
    percpu_counter_set(&c, -3);
    EXPECT_EQ(percpu_counter_sum(&c), -3);
    EXPECT_EQ(percpu_counter_read_positive(&c), 0);
    percpu_counter_destroy(&c);
    EXPECT_EQ(c.counters, nullptr);
    EXPECT_EQ(c.list.next, reinterpret_cast<list_head*>(0x100));
    EXPECT_EQ(c.list.prev, reinterpret_cast<list_head*>(0x200));
    percpu_counter_destroy(&c);  // harmless
  });
}

TEST_F(PercpuCounter, CompareSumsOnlyWhenClose) {
  env.run([] {
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 1000, GFP_KERNEL), 0);
    // A delta the approximate answer cannot see: far from rhs it is not needed.
    *per_cpu_ptr(c.counters, 1) = -2000;
    EXPECT_EQ(__percpu_counter_compare(&c, 0, 32), 1);  // 1000 > 32 x 2: no sum
    percpu_counter_set(&c, 50);
    *per_cpu_ptr(c.counters, 1) = 10;
    EXPECT_EQ(__percpu_counter_compare(&c, 60, 32), 0);  // exact: 50 + 10
    EXPECT_EQ(__percpu_counter_compare(&c, 59, 32), 1);
    EXPECT_EQ(__percpu_counter_compare(&c, 61, 32), -1);
    EXPECT_EQ(__percpu_counter_compare(&c, 200, 32), -1);
    percpu_counter_destroy(&c);
  });
}

TEST_F(PercpuCounter, DeadProcessorsDeltasAreFolded) {
  static percpu_counter c;  // kernel memory that both processors' runs share
  env.run([] { ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0); });
  env.run_both([] { for (int i = 0; i < 10; i++) percpu_counter_inc(&c); },
               [] { for (int i = 0; i < 20; i++) percpu_counter_inc(&c); });
  env.run([] {
    EXPECT_EQ(percpu_counter_read(&c), 0);
    EXPECT_EQ(percpu_counter_sum(&c), 30);
    ASSERT_EQ(cpu_down(1), 0);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 1), 0);
    EXPECT_EQ(percpu_counter_read(&c), 20);
    EXPECT_EQ(percpu_counter_sum(&c), 30);
    EXPECT_EQ(percpu_counter_batch, 32);
    ASSERT_EQ(cpu_up(1), 0);
    EXPECT_EQ(percpu_counter_sum(&c), 30);
    percpu_counter_destroy(&c);
  });
}

TEST_F(PercpuCounter, BothProcessorsCountExactly) {
  static percpu_counter c;  // kernel memory that both processors' runs share
  constexpr int N = 50000;
  env.run([] { ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0); });
  s64 seen_max = 0;
  env.run_both(
      [&] {
        for (int i = 0; i < N; i++) {
          percpu_counter_add(&c, 3);
          if (i % 1000 == 0) seen_max = std::max(seen_max, percpu_counter_sum(&c));
        }
      },
      [] {
        for (int i = 0; i < N; i++) percpu_counter_add(&c, -1);
      });
  env.run([&] {
    EXPECT_EQ(percpu_counter_sum(&c), 2ll * N);
    // Each delta stays within a batch of the truth.
    EXPECT_LE(percpu_counter_sum(&c) - percpu_counter_read(&c), 2 * 31);
    EXPECT_GT(seen_max, 0);
    percpu_counter_destroy(&c);
  });
}

}  // namespace

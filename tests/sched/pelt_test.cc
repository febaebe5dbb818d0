// Per-entity load tracking: the decay tables against host powers of y (y^32 = 1/2), the
// accumulation of a record over time, new tasks' initial averages, the removed-average
// counters and the per-tick CPU-load indexes.
#include <gtest/gtest.h>

#include <cmath>

#include "sched_support.h"

namespace {

using namespace sched_test;

const double kY = std::pow(0.5, 1.0 / 32);

KERNEL_TEST(Pelt, TablesFollowThePowersOfY) {
  // y^n of the largest 32-bit fraction, rounded down.
  for (int n = 0; n < 32; n++) {
    double want = std::floor(std::pow(kY, n) * 4294967295.0);
    EXPECT_NEAR(static_cast<double>(krevo::runnable_avg_yN_inv[n]), want, 1.0) << "y^" << n;
  }
  EXPECT_EQ(krevo::runnable_avg_yN_inv[0], 0xFFFFFFFFu);
  EXPECT_EQ(krevo::runnable_avg_yN_inv[16], static_cast<std::uint32_t>(4294967296.0 / std::sqrt(2.0)));
  // The sums are rounded step by step: within a unit per period of the exact sum.
  double sum = 0;
  EXPECT_EQ(krevo::runnable_avg_yN_sum[0], 0u);
  for (int n = 1; n <= 32; n++) {
    sum += 1024 * std::pow(kY, n);
    EXPECT_NEAR(static_cast<double>(krevo::runnable_avg_yN_sum[n]), sum, n) << n << " periods";
  }
  EXPECT_EQ(krevo::__accumulated_sum_N32[0], 0u);
  for (int k = 1; k < 12; k++)
    EXPECT_EQ(krevo::__accumulated_sum_N32[k], krevo::__accumulated_sum_N32[k - 1] / 2 + 23371) << k;
  // The maximum is the limit of 1024 y^i summed from i = 0, less what the integer steps lose.
  EXPECT_NEAR(1024 / (1 - kY), 47742.0, 47742 * 0.0015);
}

KERNEL_TEST(Pelt, DecayAndContributionOfWholePeriods) {
  const std::uint64_t v = 1ull << 40;
  EXPECT_EQ(krevo::decay_load(v, 0), v);
  EXPECT_NEAR(static_cast<double>(krevo::decay_load(v, 32)), v / 2.0, v * 1e-9);
  EXPECT_NEAR(static_cast<double>(krevo::decay_load(v, 70)), v * std::pow(kY, 70), v * 1e-8);
  EXPECT_EQ(krevo::decay_load(~0ull, 2000), 2u) << "the top bits survive 2000 periods";
  EXPECT_EQ(krevo::decay_load(v, 2017), 0u) << "beyond 2016 periods nothing is left";
  EXPECT_EQ(krevo::decay_load(~0ull, 2017), 0u);

  static const struct {
    std::uint64_t n;
    std::uint32_t want;
  } exact[] = {{0, 0}, {1, 1002}, {32, 23371}, {64, 35056}, {345, 47742}, {1000, 47742}, {1ull << 40, 47742}};
  for (const auto& c : exact) EXPECT_EQ(krevo::__compute_runnable_contrib(c.n), c.want) << c.n << " periods";
  // Between the table's points: the decayed sum of the exact series, within the rounding.
  for (std::uint64_t n : {33ull, 50ull, 100ull, 200ull, 344ull}) {
    double want = 1024 * kY * (1 - std::pow(kY, static_cast<double>(n))) / (1 - kY);
    EXPECT_NEAR(static_cast<double>(krevo::__compute_runnable_contrib(n)), want, want * 0.004) << n;
  }
  EXPECT_LE(krevo::__compute_runnable_contrib(344), 47742u);
}

// A record accumulated by hand: small and backward deltas, a whole run, a heavy weight.
KERNEL_TEST(Pelt, AccumulationOfARecord) {
  krevo::sched_avg sa{};
  sa.last_update_time = 1000000;
  EXPECT_FALSE(krevo::__update_load_avg(1000000 + 1023, 0, &sa, 1024, 1, nullptr));
  EXPECT_EQ(sa.last_update_time, 1000000u) << "below one unit: the fraction carries over";
  EXPECT_EQ(sa.load_sum, 0u);
  EXPECT_FALSE(krevo::__update_load_avg(500000, 0, &sa, 1024, 1, nullptr));
  EXPECT_EQ(sa.last_update_time, 500000u) << "a clock behind the record only moves its time";
  EXPECT_EQ(sa.load_sum, 0u);
  EXPECT_EQ(sa.util_sum, 0u);

  // Running and runnable for 2000 periods: the averages reach the whole weight and capacity.
  std::uint64_t now = sa.last_update_time;
  for (int ms = 0; ms < 2000; ms++) {
    now += 1000000;
    (void)krevo::__update_load_avg(now, 0, &sa, 1024, 1, nullptr);
  }
  EXPECT_NEAR(static_cast<double>(sa.util_avg), 1024, 24);
  EXPECT_NEAR(static_cast<double>(sa.load_avg), 1024, 24);
  EXPECT_LT(sa.period_contrib, 1024u);
  // Then asleep (weight 0, not running) for 32 periods: half of each is left.
  unsigned long util = sa.util_avg;
  now += 32ull << 20;
  EXPECT_TRUE(krevo::__update_load_avg(now, 0, &sa, 0, 0, nullptr));
  EXPECT_NEAR(static_cast<double>(sa.util_avg), util / 2.0, util * 0.03);

  // A queue's weight far above nice 0: weight x 47742 does not fit 32 bits, the sums do.
  krevo::sched_avg heavy{};
  heavy.last_update_time = 1;
  const unsigned long w = 88761 * 3;
  (void)krevo::__update_load_avg(1 + (400ull << 20), 0, &heavy, w, 0, nullptr);
  EXPECT_NEAR(static_cast<double>(heavy.load_avg), static_cast<double>(w), w * 0.01);
  EXPECT_EQ(heavy.util_sum, 0u) << "runnable without running adds no utilisation";
}

struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};

// A new task's averages: full load; half the capacity its queue has left as utilisation,
// scaled by its share of the queue's load when the queue is busy.
KERNEL_TEST_ON(VirtualBoard, Pelt, NewTasksInitialAverages) {
  boot_scheduler(env, 1);
  krevo::rq* rq = krevo::this_rq();
  krevo::thread_info ti = *krevo::current_thread_info();
  static const struct {
    unsigned long queue_util, queue_load, want;
  } cases[] = {{0, 0, 512}, {400, 2047, 200}, {400, 100, 312}, {1023, 5000, 0}, {1500, 5000, 0}};
  for (const auto& c : cases) {
    krevo::task_struct p{};
    p.stack = &ti;
    ti.task = &p;
    krevo::set_load_weight(&p);
    krevo::init_entity_runnable_average(&p.se);
    EXPECT_EQ(p.se.avg.load_avg, 1024ul);
    EXPECT_EQ(p.se.avg.load_sum, 1024ull * 47742);
    EXPECT_EQ(p.se.avg.util_avg, 0ul);
    // Outside the fair class: the utilisation is set, nothing is attached.
    p.sched_class = &krevo::rt_sched_class;
    krevo::spin_lock_irq(&rq->lock);
    krevo::sched_avg saved = rq->cfs.avg;
    rq->cfs.avg.util_avg = c.queue_util;
    rq->cfs.avg.load_avg = c.queue_load;
    krevo::post_init_entity_util_avg(&p.se);
    EXPECT_EQ(rq->cfs.avg.util_avg, c.queue_util);
    rq->cfs.avg = saved;
    krevo::spin_unlock_irq(&rq->lock);
    EXPECT_EQ(p.se.avg.util_avg, c.want) << c.queue_util << " / " << c.queue_load;
    EXPECT_EQ(p.se.avg.util_sum, c.want * 47742);
    EXPECT_EQ(p.se.avg.last_update_time, rq->clock_task);
  }
  // A fair task is attached: its averages join the queue's.
  krevo::task_struct p{};
  p.stack = &ti;
  ti.task = &p;
  krevo::set_load_weight(&p);
  krevo::init_entity_runnable_average(&p.se);
  p.sched_class = &krevo::fair_sched_class;
  krevo::spin_lock_irq(&rq->lock);
  krevo::update_rq_clock(rq);
  unsigned long load_before = rq->cfs.avg.load_avg;
  krevo::post_init_entity_util_avg(&p.se);
  EXPECT_EQ(rq->cfs.avg.load_avg, load_before + 1024);
  EXPECT_EQ(p.se.avg.last_update_time, rq->cfs.avg.last_update_time);
  krevo::detach_entity_load_avg(&rq->cfs, &p.se);
  krevo::spin_unlock_irq(&rq->lock);
}

// Averages removed without the lock are taken at the next update, never below zero; the
// CPU-load indexes follow the load with weight 1/2^i, rounding a rising load up.
KERNEL_TEST_ON(VirtualBoard, Pelt, RemovedAveragesAndLoadIndexes) {
  boot_scheduler(env, 1);
  krevo::rq* rq = krevo::this_rq();
  krevo::spin_lock_irq(&rq->lock);
  rq->cfs.avg.load_avg = 100;
  rq->cfs.avg.load_sum = 100 * 47742;
  rq->cfs.avg.util_avg = 50;
  rq->cfs.avg.util_sum = 50 * 47742;
  rq->cfs.removed_load_avg.store(60);
  rq->cfs.removed_util_avg.store(500);
  krevo::update_cfs_rq_load_avg(rq->cfs.avg.last_update_time, &rq->cfs);
  EXPECT_EQ(rq->cfs.avg.load_avg, 40ul);
  EXPECT_EQ(rq->cfs.avg.load_sum, 40ull * 47742);
  EXPECT_EQ(rq->cfs.avg.util_avg, 0ul) << "a removal larger than the queue's figure floors at 0";
  EXPECT_EQ(rq->cfs.avg.util_sum, 0u);
  EXPECT_EQ(rq->cfs.removed_load_avg.load(), 0);
  EXPECT_EQ(rq->cfs.removed_util_avg.load(), 0);
  EXPECT_EQ(rq->cfs.load_last_update_time_copy, rq->cfs.avg.last_update_time);

  for (unsigned long& l : rq->cpu_load) l = 0;
  unsigned long updates = rq->nr_load_updates;
  rq->cfs.runnable_load_avg = 1024;
  krevo::cpu_load_update_active(rq);
  EXPECT_EQ(rq->nr_load_updates, updates + 1);
  const unsigned long rising[5] = {1024, 512, 256, 128, 64};
  for (int i = 0; i < 5; i++) EXPECT_EQ(rq->cpu_load[i], rising[i]) << "index " << i;
  for (int t = 0; t < 200; t++) krevo::cpu_load_update_active(rq);
  for (int i = 0; i < 5; i++) EXPECT_EQ(rq->cpu_load[i], 1024ul) << "index " << i << " reached the load";
  rq->cfs.runnable_load_avg = 0;
  krevo::cpu_load_update_active(rq);
  EXPECT_EQ(rq->cpu_load[0], 0ul);
  EXPECT_EQ(rq->cpu_load[1], 512ul);
  EXPECT_EQ(rq->cpu_load[4], 960ul);
  // The load estimates of a processor for balancing: low for a source, high for a target.
  EXPECT_EQ(krevo::source_load(0, 2), 0ul);
  EXPECT_EQ(krevo::target_load(0, 2), 512ul);
  EXPECT_EQ(krevo::target_load(0, 0), 0ul);
  rq->cfs.avg = {};
  krevo::spin_unlock_irq(&rq->lock);
}

}  // namespace

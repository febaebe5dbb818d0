// Estimators: flexible proportions, windowed extremes, queue limits, CPU affinity map.
#include "common.h"

#include <cstring>

#include <krevo/cpu_rmap.h>
#include <krevo/dynamic_queue_limits.h>
#include <krevo/flex_proportions.h>
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/win_minmax.h>
#include "asm/smp.h"

using namespace krevo;

namespace {

using Estimators = lib_percpu::TwoCpus;

TEST_F(Estimators, ProportionPeriods) {
  env.run([] {
    fprop_global g;
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    EXPECT_EQ(percpu_counter_sum(&g.events), 1);
    EXPECT_FALSE(fprop_new_period(&g, 1));  // 1 event: nothing to age
    EXPECT_EQ(g.period, 0u);
    percpu_counter_add(&g.events, 999);
    EXPECT_TRUE(fprop_new_period(&g, 1));
    EXPECT_EQ(percpu_counter_sum(&g.events), 500);
    EXPECT_EQ(g.period, 1u);
    EXPECT_EQ(g.sequence.sequence % 2, 0u);
    EXPECT_TRUE(fprop_new_period(&g, 100));
    EXPECT_EQ(percpu_counter_sum(&g.events), 0);
    EXPECT_EQ(g.period, 101u);
    fprop_global_destroy(&g);
  });
}

TEST_F(Estimators, SingleShares) {
  env.run([] {
    fprop_global g;
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    fprop_local_single a, b;
    ASSERT_EQ(fprop_local_init_single(&a), 0);
    ASSERT_EQ(fprop_local_init_single(&b), 0);
    unsigned long num, den;
    fprop_fraction_single(&g, &a, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);  // read as 1 (the initial event)
    percpu_counter_set(&g.events, 0);
    fprop_fraction_single(&g, &a, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);

    a.events = 40;
    b.events = 40;
    g.period = 3;
    percpu_counter_set(&g.events, 4);
    fprop_fraction_single(&g, &a, &num, &den);
    EXPECT_EQ(a.period, 3u);
    EXPECT_EQ(num, 5u);  // 40 halved three times
    EXPECT_EQ(den, 5u);  // the global counter read 4: made no smaller than the share
    g.period = 32;
    fprop_fraction_single(&g, &b, &num, &den);
    EXPECT_EQ(num, 0u);

    a.events = 10;
    a.period = 32;
    fprop_fraction_single(&g, &a, &num, &den);
    EXPECT_EQ(num, 10u);
    EXPECT_EQ(den, 10u);
    for (int i = 0; i < 10; i++) __fprop_inc_single(&g, &b);
    percpu_counter_add(&g.events, 40);  // a whole batch: the total now reads 4 + 50
    fprop_fraction_single(&g, &b, &num, &den);
    EXPECT_EQ(num, 10u);
    EXPECT_EQ(den, 54u);
    fprop_global_destroy(&g);
  });
}

TEST_F(Estimators, PercpuSharesAndTheirLimit) {
  env.run([] {
    fprop_global g;
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    percpu_counter_set(&g.events, 0);
    fprop_local_percpu a, b;
    ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
    for (int i = 0; i < 100; i++) __fprop_inc_percpu(&g, &b);
    // With a maximum of one half, a stops counting once its share is above it.
    // (The fraction reads both counters without summing, so the stop is approximate.)
    for (int i = 0; i < 300; i++) __fprop_inc_percpu_max(&g, &a, 512);
    s64 counted = percpu_counter_sum(&a.events);
    EXPECT_GE(counted, 100);
    EXPECT_LT(counted, 150);
    EXPECT_EQ(percpu_counter_sum(&g.events), 100 + counted);
    // Aging by one period halves what the share's total holds (96 of b's 100: the delta
    // of 4 below the share batch of 16 is not in it).
    fprop_new_period(&g, 1);
    unsigned long num, den;
    fprop_fraction_percpu(&g, &b, &num, &den);
    EXPECT_EQ(b.period, 1u);
    EXPECT_EQ(percpu_counter_sum(&b.events), 52);
    EXPECT_EQ(a.period, 0u);
    __fprop_inc_percpu_max(&g, &a, 1024);  // no limit: brought up to date and counted
    EXPECT_EQ(a.period, 1u);
    EXPECT_LT(percpu_counter_sum(&a.events), counted);
    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
    fprop_global_destroy(&g);
  });
}

KERNEL_TEST(WinMinmax, RunningMaximumAndMinimum) {
  minmax m;
  EXPECT_EQ(minmax_reset(&m, 0, 5), 5u);
  struct Step {
    u32 t, v, want;
  };
  m = {};
  minmax_running_max(&m, 100, 0, 5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(m.s[i].v, 5u);
  EXPECT_EQ(minmax_running_max(&m, 100, 30, 3), 5u);
  EXPECT_EQ(m.s[1].t, 30u);
  EXPECT_EQ(m.s[2].v, 3u);
  EXPECT_EQ(minmax_running_max(&m, 100, 60, 4), 5u);
  EXPECT_EQ(m.s[1].t, 60u);
  EXPECT_EQ(m.s[2].t, 60u);
  EXPECT_EQ(minmax_running_max(&m, 100, 101, 1), 4u);  // the best aged out
  EXPECT_EQ(minmax_get(&m), 4u);
  EXPECT_EQ(m.s[2].t, 101u);
  EXPECT_EQ(minmax_running_max(&m, 100, 102, 6), 6u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(m.s[i].v, 6u);
  EXPECT_EQ(minmax_running_max(&m, 100, 500, 2), 2u);  // all older than the window

  m = {};
  minmax_reset(&m, 0, 50);
  const Step steps[] = {{10, 60, 50}, {40, 55, 50}, {50, 40, 40}, {200, 70, 70}};
  for (const Step& s : steps) EXPECT_EQ(minmax_running_min(&m, 100, s.t, s.v), s.want) << s.t;
}

TEST(DynamicQueueLimits, StarvationRaisesAndSlackLowers) {
  krevo_test::KernelEnv env;
  env.run([] {
    dql q;
    std::memset(&q, 0xAA, sizeof(q));
    ASSERT_EQ(dql_init(&q, 1000), 0);
    EXPECT_EQ(q.max_limit, 0x70000000u);
    EXPECT_EQ(q.limit, 0u);
    EXPECT_EQ(q.lowest_slack, 0xFFFFFFFFu);
    EXPECT_EQ(dql_avail(&q), 0);
    dql_queued(&q, 1500);
    EXPECT_LT(dql_avail(&q), 0);
    // The queue empties while over its limit: starved, the limit grows by what completed.
    dql_completed(&q, 1500);
    EXPECT_EQ(q.limit, 1500u);
    EXPECT_EQ(q.adj_limit, 3000u);
    EXPECT_EQ(q.prev_num_queued, 1500u);
    // Again over the limit at the previous completion and emptied: + the new completed
    // total less the queued total then, plus the previous over-limit.
    dql_queued(&q, 1000);
    dql_queued(&q, 1000);
    dql_completed(&q, 2000);
    EXPECT_EQ(q.limit, 1500u + 2000u + 0u);
    EXPECT_EQ(q.num_completed, 3500u);

    // Busy with slack: after the hold time the lowest slack comes off.
    for (int i = 0; i < 4; i++) dql_queued(&q, 1000);
    dql_completed(&q, 1000);  // 3000 still in flight
    dql_completed(&q, 1000);
    EXPECT_EQ(q.limit, 3500u);
    EXPECT_EQ(q.lowest_slack, 2000u);  // 3500 + the previous over-limit 500 - 2 x 1000
    jiffies = jiffies + 1001;
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    EXPECT_EQ(q.limit, 2000u);
    EXPECT_EQ(q.lowest_slack, 0xFFFFFFFFu);

    // Reset leaves the limit at 0 even with a minimum; the next completion clamps it up.
    q.min_limit = 3000;
    dql_reset(&q);
    EXPECT_EQ(q.limit, 0u);
    dql_queued(&q, 10);
    dql_queued(&q, 10);
    dql_completed(&q, 10);
    EXPECT_EQ(q.limit, 3000u);
  });
}

TEST(DynamicQueueLimitsDeathTest, CompletingMoreThanInFlightIsAKernelBug) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          dql q;
          dql_init(&q, 1000);
          dql_queued(&q, 100);
          dql_completed(&q, 101);
        });
      },
      ::testing::ExitedWithCode(1), "");
}

// The topology processor bring-up records on this box: the two threads are each other's
// thread and core siblings.
static void record_two_thread_topology() {
  for (unsigned cpu = 0; cpu < 2; cpu++) {
    cpumask_clear(&cpu_sibling_map[cpu]);
    cpumask_clear(&cpu_core_map[cpu]);
    for (unsigned other = 0; other < 2; other++) {
      cpumask_set_cpu(other, &cpu_sibling_map[cpu]);
      cpumask_set_cpu(other, &cpu_core_map[cpu]);
    }
  }
}

TEST_F(Estimators, CpuAffinityMap) {
  env.run([] {
    record_two_thread_topology();
    EXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), nullptr);
    EXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), nullptr);
    cpu_rmap* rmap = alloc_cpu_rmap(3, GFP_KERNEL);
    ASSERT_NE(rmap, nullptr);
    EXPECT_EQ(rmap->near[0].index, 0);
    EXPECT_EQ(rmap->near[1].index, 1);
    EXPECT_EQ(rmap->near[0].dist, CPU_RMAP_DIST_INF);
    EXPECT_EQ(rmap->near[1].dist, CPU_RMAP_DIST_INF);
    int objs[3];
    for (int i = 0; i < 3; i++) EXPECT_EQ(cpu_rmap_add(rmap, &objs[i]), i);
    EXPECT_EQ(cpu_rmap_update(rmap, 0, cpumask_of(1)), 0);
    EXPECT_EQ(rmap->near[1].index, 0);
    EXPECT_EQ(rmap->near[1].dist, 0);
    EXPECT_EQ(rmap->near[0].index, 0);
    EXPECT_EQ(rmap->near[0].dist, 1);  // its thread sibling has it
    EXPECT_EQ(cpu_rmap_lookup_obj(rmap, 0), &objs[0]);
    EXPECT_EQ(cpu_rmap_update(rmap, 2, cpumask_of(0)), 0);
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 0), 2);
    EXPECT_EQ(rmap->near[0].dist, 0);
    EXPECT_EQ(rmap->near[1].index, 0);
    EXPECT_EQ(cpu_rmap_update(rmap, 3, cpumask_of(0)), -EINVAL);  // no such object
    EXPECT_EQ(cpu_rmap_put(rmap), 1);
  });
}

TEST_F(Estimators, InterruptAffinityMap) {
  env.run([] {
    record_two_thread_topology();
    cpu_rmap* rmap = alloc_irq_cpu_rmap(2);
    ASSERT_NE(rmap, nullptr);
    ASSERT_EQ(irq_cpu_rmap_add(rmap, 40), 0);
    EXPECT_EQ(kref_read(&rmap->refcount), 2u);
    // A failed add gives its slot back and its reference.
    EXPECT_EQ(irq_cpu_rmap_add(rmap, 500), -EINVAL);
    EXPECT_EQ(rmap->used, 1);
    EXPECT_EQ(kref_read(&rmap->refcount), 2u);
    ASSERT_EQ(irq_cpu_rmap_add(rmap, 41), 0);
    // The notifier keeps the map current.
    auto* notify = static_cast<irq_affinity_notify*>(rmap->obj[1]);
    EXPECT_EQ(notify->irq, 41u);
    notify->notify(notify, cpumask_of(1));
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 1), 1);
    EXPECT_EQ(rmap->near[1].dist, 0);
    EXPECT_EQ(rmap->near[0].dist, 1);
    EXPECT_EQ(kref_read(&rmap->refcount), 3u);
    free_irq_cpu_rmap(rmap);  // notifiers removed, the last reference dropped
    free_irq_cpu_rmap(nullptr);
  });
}

}  // namespace

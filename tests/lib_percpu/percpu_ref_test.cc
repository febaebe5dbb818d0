// Per-processor reference counts.
#include "common.h"

#include <krevo/percpu-refcount.h>

using namespace krevo;

namespace {

using PercpuRef = lib_percpu::TwoCpus;

int releases;
percpu_ref* released;
void count_release(percpu_ref* ref) {
  releases++;
  released = ref;
}
int confirms;
void count_confirm(percpu_ref*) { confirms++; }

TEST_F(PercpuRef, InitFlags) {
  env.run([] {
    percpu_ref live, atomic, dead;
    ASSERT_EQ(percpu_ref_init(&live, count_release, 0, GFP_KERNEL), 0);
    EXPECT_EQ(static_cast<u32>(atomic_read(&live.count)), 0x80000001u);
    EXPECT_EQ(live.percpu_count_ptr & 3, 0u);
    ASSERT_EQ(percpu_ref_init(&atomic, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
    EXPECT_EQ(atomic_read(&atomic.count), 1);
    EXPECT_EQ(atomic.percpu_count_ptr & 3, __PERCPU_REF_ATOMIC);
    EXPECT_TRUE(atomic.force_atomic);
    ASSERT_EQ(percpu_ref_init(&dead, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    EXPECT_EQ(atomic_read(&dead.count), 0);
    EXPECT_EQ(dead.percpu_count_ptr & 3, __PERCPU_REF_ATOMIC_DEAD);
    EXPECT_TRUE(percpu_ref_is_zero(&dead));

    // Back to life with one reference, in per-processor mode.
    percpu_ref_reinit(&dead);
    EXPECT_EQ(dead.percpu_count_ptr & 3, 0u);
    EXPECT_EQ(static_cast<u32>(atomic_read(&dead.count)), 0x80000001u);
    EXPECT_FALSE(percpu_ref_is_dying(&dead));

    for (percpu_ref* r : {&live, &atomic, &dead}) {
      percpu_ref_exit(r);
      EXPECT_EQ(r->percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
    }
    percpu_ref_exit(&live);  // nothing attached any more
  });
}

TEST_F(PercpuRef, KillReleasesAfterTheGracePeriod) {
  env.run([] {
    releases = 0;
    confirms = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&r);
    percpu_ref_get(&r);
    percpu_ref_put(&r);
    percpu_ref_kill_and_confirm(&r, count_confirm);
    EXPECT_TRUE(percpu_ref_is_dying(&r));
    EXPECT_FALSE(percpu_ref_tryget_live(&r));
    EXPECT_EQ(confirms, 0);  // waits for the grace period
    EXPECT_NE(r.confirm_switch, nullptr);
    rcu_barrier();
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(r.confirm_switch, nullptr);
    EXPECT_EQ(atomic_read(&r.count), 1);  // the get left over
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(percpu_ref_tryget(&r));
    percpu_ref_put(&r);
    percpu_ref_put(&r);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released, &r);
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    EXPECT_FALSE(percpu_ref_tryget(&r));
    percpu_ref_exit(&r);
  });
}

TEST_F(PercpuRef, OnlyInitialReferenceReleasesFromTheCallback) {
  env.run([] {
    releases = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_kill(&r);
    EXPECT_EQ(releases, 0);
    rcu_barrier();
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&r);
  });
}

TEST_F(PercpuRef, ForcedSwitchesWhileLive) {
  env.run([] {
    releases = 0;
    confirms = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, count_release, 0, GFP_KERNEL), 0);
    for (int i = 0; i < 5; i++) percpu_ref_get(&r);
    percpu_ref_switch_to_atomic(&r, count_confirm);
    // A second switch waits for the first one's confirmation (it gives the processor
    // up, and the grace period passes meanwhile).
    percpu_ref_switch_to_atomic(&r, count_confirm);
    EXPECT_EQ(confirms, 2);
    EXPECT_EQ(atomic_read(&r.count), 6);
    percpu_ref_switch_to_percpu(&r);
    EXPECT_EQ(r.percpu_count_ptr & 3, 0u);
    EXPECT_EQ(static_cast<u32>(atomic_read(&r.count)), 0x80000006u);
    for (int i = 0; i < 5; i++) percpu_ref_put(&r);
    percpu_ref_kill(&r);
    rcu_barrier();
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&r);
  });
}

TEST_F(PercpuRef, KillWhileTheOtherProcessorGetsAndPuts) {
  // CPU 1 takes and drops references as fast as it can, across the kill on CPU 0; the
  // counts it made on its own processor move over exactly, and the release happens once,
  // after its last put.
  static percpu_ref r;
  static Atomic<int> stop{0}, holding{0};
  releases = 0;
  env.run([] { ASSERT_EQ(percpu_ref_init(&r, count_release, 0, GFP_KERNEL), 0); });
  constexpr int HELD = 3;
  env.run_both(
      [] {
        while (!holding.load()) cpu_relax();
        for (int i = 0; i < 2000; i++) cpu_relax();
        percpu_ref_kill(&r);
        rcu_barrier();
        stop.store(1);
      },
      [] {
        for (int i = 0; i < HELD; i++) percpu_ref_get(&r);
        holding.store(1);
        long rounds = 0;
        while (!stop.load() || rounds < 1000) {
          percpu_ref_get(&r);
          percpu_ref_put(&r);
          rounds++;
        }
        EXPECT_EQ(releases, 0);
        for (int i = 0; i < HELD; i++) percpu_ref_put(&r);
      });
  env.run([] {
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(atomic_read(&r.count), 0);
    percpu_ref_exit(&r);
  });
}

}  // namespace

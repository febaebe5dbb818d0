// Sleepable RCU and the RCU-sync gate on the two-processor board with the tick running:
// grace periods with and without readers, callbacks in order, the domain going idle,
// the gate's states through enter, exit and the callback; the SRCU notifier chain.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "rcu_support.h"
#include <krevo/notifier.h>
#include <krevo/rcu_sync.h>
#include <krevo/srcu.h>

namespace {

using namespace rcu_test;
using namespace krevo;

struct Cb {
  rcu_head head;
  int id;
  int* log;
  int* n;
};
void record_cb(rcu_head* h) {
  Cb* c = container_of(h, Cb, head);
  c->log[(*c->n)++] = c->id;
}

// With no reader the waiter drives the domain itself: both zero checks pass at once and
// it returns without sleeping, the domain flipped once and idle again. A reader inside
// its section (on CPU 1, sleeping there) holds a grace period up until it leaves.
TEST(Srcu, GracePeriodsWaitForSleepingReaders) {
  krevo_test::KernelEnv env{virtual_board()};
  unsigned long flips = 0, switches = 0;
  bool idle_after = false, waited_for_reader = false, ended = false;
  with_rcu(env, [&] {
    static srcu_struct sp;
    BUG_ON(init_srcu_struct(&sp) != 0);
    unsigned long c0 = srcu_batches_completed(&sp);
    unsigned long sw0 = current->nvcsw;
    synchronize_srcu(&sp);
    switches = current->nvcsw - sw0;
    flips = srcu_batches_completed(&sp) - c0;
    idle_after = !sp.running;

    static volatile int release, inside, left;
    release = inside = left = 0;
    volatile int stop = 0;
    Looper reader{[] {
                    if (left) return;
                    int idx = srcu_read_lock(&sp);
                    inside = 1;
                    while (!release) (void)schedule_timeout_uninterruptible(1);  // sleeps inside
                    srcu_read_unlock(&sp, idx);
                    left = 1;
                  },
                  &stop};
    start_looper(reader, 1);
    run_until([] { return inside != 0; });
    static volatile int done;
    done = 0;
    task_struct* w = kthread_run(
        [](void*) -> int {
          synchronize_srcu(&sp);
          done = 1;
          return 0;
        },
        nullptr, "srcu-waiter");
    BUG_ON(IS_ERR(w));
    (void)schedule_timeout_uninterruptible(50);
    waited_for_reader = !done;
    release = 1;
    run_until([] { return done != 0; });
    ended = left != 0;
    stop_looper(reader);
    cleanup_srcu_struct(&sp);
  });
  EXPECT_EQ(flips, 1u);
  EXPECT_EQ(switches, 0u);
  EXPECT_TRUE(idle_after);
  EXPECT_TRUE(waited_for_reader);
  EXPECT_TRUE(ended);
}

// Callbacks run in the order queued, from the work item; a barrier waits for all of
// them; the work stops once every batch is empty. A domain with a reader inside is not
// cleaned up: the warning names the file.
TEST(Srcu, CallbacksRunInOrderAndCleanupRefusesWhileReadersAreInside) {
  krevo_test::KernelEnv env{virtual_board()};
  int log[16] = {}, n = 0;
  bool idle_after = false, kept = false;
  std::string warning;
  with_rcu(env, [&] {
    static srcu_struct sp;
    BUG_ON(init_srcu_struct(&sp) != 0);
    static Cb cbs[12];
    for (int i = 0; i < 12; i++) {
      cbs[i] = {{}, i, log, &n};
      call_srcu(&sp, &cbs[i].head, record_cb);
    }
    srcu_barrier(&sp);
    // The barrier's own wait ends after the twelve; let the work finish its pass.
    run_until([] { return !READ_ONCE(sp.running); });
    idle_after = !sp.running;
    int idx = srcu_read_lock(&sp);
    {
      LogCapture cap;
      cleanup_srcu_struct(&sp);
      warning = cap.text();
    }
    kept = sp.per_cpu_ref != nullptr;
    srcu_read_unlock(&sp, idx);
    cleanup_srcu_struct(&sp);
  });
  ASSERT_EQ(n, 12);
  for (int i = 0; i < 12; i++) EXPECT_EQ(log[i], i);
  EXPECT_TRUE(idle_after);
  EXPECT_TRUE(kept);
  EXPECT_NE(warning.find("kernel/rcu/srcu"), std::string::npos) << warning;
}

// The gate: idle until the first updater has waited for a grace period; a second updater
// entering meanwhile waits for the same one; after both leave and one comes back before
// the callback ran, the callback drops itself and the gate stays closed; one grace period
// after the last exit it is idle again.
TEST(RcuSync, GateStates) {
  krevo_test::KernelEnv env{virtual_board()};
  int states[8] = {};
  unsigned long gps_for_two = 0;
  with_rcu(env, [&] {
    static rcu_sync rs;
    rcu_sync_init(&rs, RCU_SCHED_SYNC);
    states[0] = rcu_sync_is_idle(&rs);
    static volatile int second_in;
    second_in = 0;
    unsigned long g0 = rcu_batches_completed();
    task_struct* t = kthread_run(
        [](void*) -> int {
          rcu_sync_enter(&rs);
          second_in = 1;
          return 0;
        },
        nullptr, "second");
    BUG_ON(IS_ERR(t));
    rcu_sync_enter(&rs);
    run_until([] { return second_in != 0; });
    gps_for_two = rcu_batches_completed() - g0;
    states[1] = rs.gp_state;
    rcu_sync_exit(&rs);
    rcu_sync_exit(&rs);
    states[2] = rs.cb_state;  // pending
    rcu_sync_enter(&rs);      // before the callback: no wait
    states[3] = rs.gp_state;
    rcu_barrier_sched();
    states[4] = rs.gp_state;  // the callback saw the updater: still passed
    states[5] = rs.cb_state;
    rcu_sync_exit(&rs);
    rcu_barrier_sched();
    states[6] = rcu_sync_is_idle(&rs);
    rcu_sync_dtor(&rs);
  });
  EXPECT_EQ(states[0], 1);
  EXPECT_EQ(states[1], 2);
  EXPECT_LE(gps_for_two, 2u);  // one grace period serves both updaters (another may be under way)
  EXPECT_EQ(states[2], 1);
  EXPECT_EQ(states[3], 2);
  EXPECT_EQ(states[4], 2);
  EXPECT_EQ(states[5], 0);
  EXPECT_EQ(states[6], 1);
}

int chain_calls;
int chain_cb(notifier_block*, unsigned long action, void*) {
  chain_calls += static_cast<int>(action);
  return NOTIFY_OK;
}

// SRCU chains: priority order is the shared walk's; removal waits for readers and
// reports a block that is not on the chain.
TEST(Srcu, NotifierChain) {
  krevo_test::KernelEnv env{virtual_board()};
  int after_two = 0, after_removal = 0, missing = 0;
  with_rcu(env, [&] {
    static srcu_notifier_head nh;
    srcu_init_notifier_head(&nh);
    static notifier_block a{chain_cb, nullptr, 1}, b{chain_cb, nullptr, 2};
    chain_calls = 0;
    (void)srcu_notifier_chain_register(&nh, &a);
    (void)srcu_notifier_chain_register(&nh, &b);
    (void)srcu_notifier_call_chain(&nh, 3, nullptr);
    after_two = chain_calls;
    (void)srcu_notifier_chain_unregister(&nh, &a);
    (void)srcu_notifier_call_chain(&nh, 1, nullptr);
    after_removal = chain_calls - after_two;
    missing = srcu_notifier_chain_unregister(&nh, &a);
    (void)srcu_notifier_chain_unregister(&nh, &b);
    cleanup_srcu_struct(&nh.srcu);
  });
  EXPECT_EQ(after_two, 6);
  EXPECT_EQ(after_removal, 1);
  EXPECT_EQ(missing, -ENOENT);
}

}  // namespace

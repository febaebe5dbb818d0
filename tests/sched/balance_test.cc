// Fair load balancing over the one domain level of the two processors: an idle processor
// pulls queued tasks from the busy one, pinned and cache-hot tasks stay until the rules
// let them go, and the balance intervals follow the domain's figures.
#include <gtest/gtest.h>

#include <krevo/jiffies.h>

#include "sched_support.h"

namespace {

using namespace sched_test;

volatile int g_quit;

int wait_body(void*) {
  sleep_until(&g_quit);
  krevo::do_task_dead();
}

struct Case {
  const char* name;
  bool movable[2];  // allowed on processor 1 too
  bool hot;         // ran just now on processor 0
  bool busy;        // processor 0's utilisation is full, as after running them
  int passes_until_moved;  // 0: never
};

class Balance : public ::testing::TestWithParam<Case> {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// Two tasks queued (not running) on processor 0; processor 1 balances as an idle
// processor, pass after pass.
TEST_P(Balance, IdleProcessorPullsFromTheBusyOne) {
  const Case& c = GetParam();
  Thread t[2]{};
  g_quit = 0;
  env.run([&] {
    boot_scheduler(env, 2);
    (void)init_smp();
    // What the start-up thread's runnable load left behind, by where its periods ended.
    unsigned long left = krevo::weighted_cpuload(krevo::cpu_rq(0));
    for (int i = 0; i < 2; i++) {
      t[i] = spawn(wait_body, nullptr, 0, 0);
      if (c.movable[i]) {
        EXPECT_EQ(krevo::set_cpus_allowed_ptr(t[i].task, krevo::cpu_possible_mask), 0);
      }
    }
    krevo::rq* rq0 = krevo::cpu_rq(0);
    krevo::spin_lock_irq(&rq0->lock);
    krevo::update_rq_clock(rq0);
    // A cold task last ran longer ago than the migration cost (the difference is taken
    // modulo 2^64, so this holds however young the board's clock is).
    for (Thread& th : t)
      th.task->se.exec_start = c.hot ? rq0->clock_task : rq0->clock_task - 2 * krevo::sysctl_sched_migration_cost;
    // Full, or a quarter: what the new tasks bring depends on how long the board ran.
    rq0->cfs.avg.util_avg = c.busy ? 1024 : 256;
    rq0->cfs.avg.util_sum = rq0->cfs.avg.util_avg * 47742;
    // The ticks the tasks waited through: the load indexes reach the queue's load.
    for (int tick = 0; tick < 64; tick++) krevo::cpu_load_update_active(rq0);
    krevo::spin_unlock_irq(&rq0->lock);
    EXPECT_EQ(rq0->nr_running, 2u);
    EXPECT_EQ(krevo::weighted_cpuload(rq0) - left, 2048ul) << "new tasks start with their full weight";
  });
  env.run_on(1, [&] {
    boot_secondary();
    krevo::rq* rq1 = krevo::this_rq();
    krevo::sched_domain* sd = rq1->sd;
    ASSERT_NE(sd, nullptr);
    int moved_at = 0;
    for (int pass = 1; pass <= 6 && !moved_at; pass++) {
      unsigned interval = sd->balance_interval;
      int cont = 1;
      krevo::rcu_read_lock();
      int moved = krevo::load_balance(1, rq1, sd, krevo::CPU_IDLE, &cont);
      krevo::rcu_read_unlock();
      if (moved) {
        EXPECT_EQ(moved, 1) << "half the imbalance: one task";
        EXPECT_EQ(sd->nr_balance_failed, 0u);
        moved_at = pass;
      } else if (!c.busy) {
        EXPECT_EQ(sd->nr_balance_failed, 0u) << "balanced: not counted as failed";
      } else if (!c.movable[0] && !c.movable[1]) {
        EXPECT_EQ(sd->nr_balance_failed, 0u) << "all pinned: not counted as failed";
        EXPECT_EQ(sd->balance_interval, interval * 2) << "all pinned: the interval doubles";
      } else {
        EXPECT_EQ(sd->nr_balance_failed, static_cast<unsigned>(pass)) << "pass " << pass;
      }
    }
    EXPECT_EQ(moved_at, c.passes_until_moved) << c.name;
    int on1 = 0;
    for (int i = 0; i < 2; i++) {
      if (krevo::task_cpu(t[i].task) == 1) {
        on1++;
        EXPECT_TRUE(c.movable[i]) << "only a movable task moves";
      }
    }
    EXPECT_EQ(on1, c.passes_until_moved ? 1 : 0);
    EXPECT_EQ(rq1->nr_running, static_cast<unsigned>(on1));
    g_quit = 1;
    for (Thread& th : t) {
      if (krevo::task_cpu(th.task) != 1) continue;
      while (th.task->state != krevo::TASK_DEAD) krevo::schedule();
    }
  });
  env.run([&] {
    for (Thread& th : t) {
      while (th.task->state != krevo::TASK_DEAD) krevo::schedule();
      reap(th);
    }
    krevo::rcu_barrier();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, Balance,
    ::testing::Values(Case{"Cold", {true, true}, false, true, 1}, Case{"OneMovable", {false, true}, false, true, 1},
                      Case{"AllPinned", {false, false}, false, true, 0},
                      // Cache-hot tasks move once two passes in a row have failed.
                      Case{"CacheHot", {true, true}, true, true, 3},
                      // Not overloaded, and processor 1 has only one idle processor more.
                      Case{"NotOverloaded", {true, true}, false, false, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};

// The intervals of the one level: busy every 64 jiffies, idle every 2, bounded by the
// maximum balance interval of 100 jiffies per online processor.
KERNEL_TEST_ON(VirtualBoard, BalanceIntervals, FollowTheDomainAndTheProcessorsOnline) {
  boot_scheduler(env, 2);
  (void)init_smp();
  krevo::update_max_interval();  // as processor 1's starting step does
  krevo::sched_domain* sd = krevo::cpu_rq(0)->sd;
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(krevo::max_load_balance_interval, 200ul);
  EXPECT_EQ(krevo::get_sd_balance_interval(sd, 1), 64ul);
  EXPECT_EQ(krevo::get_sd_balance_interval(sd, 0), 2ul);
  sd->balance_interval = 4;  // grown while balanced
  EXPECT_EQ(krevo::get_sd_balance_interval(sd, 1), 128ul);
  EXPECT_EQ(krevo::get_sd_balance_interval(sd, 0), 4ul);
  sd->balance_interval = 512;  // grown while all pinned
  EXPECT_EQ(krevo::get_sd_balance_interval(sd, 1), 200ul);
  sd->balance_interval = 2;
  krevo::set_cpu_online(1, false);
  krevo::update_max_interval();
  EXPECT_EQ(krevo::max_load_balance_interval, 100ul);
  krevo::set_cpu_online(1, true);
  krevo::update_max_interval();
  krevo::rcu_barrier();
}

}  // namespace

namespace {

// Placement with two fair tasks queued on CPU 0 and CPU 1 idle: a fork goes to the idle
// processor's group (its load is lower by more than the imbalance margin); a wake-up by
// a task of CPU 0 of a task that slept there stays there, as the processors share no
// cache to search for an idle sibling in.
KERNEL_TEST_ON(VirtualBoard, Placement, ForkSpreadsAndWakeUpStaysWithoutASharedCache) {
  boot_scheduler(env, 2);
  (void)init_smp();
  unsigned long left = krevo::weighted_cpuload(krevo::cpu_rq(0));  // the start-up thread's remains
  g_quit = 0;
  Thread busy[2];
  for (Thread& b : busy) {
    b = spawn(wait_body, nullptr, 0, 0);
    EXPECT_EQ(krevo::set_cpus_allowed_ptr(b.task, krevo::cpu_possible_mask), 0);
  }
  EXPECT_EQ(krevo::weighted_cpuload(krevo::cpu_rq(0)) - left, 2048ul);
  krevo::rcu_read_lock();
  int forked = krevo::select_task_rq_fair(busy[0].task, 0, krevo::SD_BALANCE_FORK, 0);
  int woken = krevo::select_task_rq_fair(busy[0].task, 0, krevo::SD_BALANCE_WAKE, 0);
  krevo::rcu_read_unlock();
  EXPECT_EQ(forked, 1);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(busy[0].task->wakee_flips, 0u) << "the waker's record, not the wakee's";
  EXPECT_EQ(current->last_wakee, busy[0].task);
  g_quit = 1;
  for (Thread& b : busy) {
    while (b.task->state != krevo::TASK_DEAD) krevo::schedule();
    reap(b);
  }
  current->last_wakee = nullptr;
  current->wakee_flips = 0;
  krevo::rcu_barrier();
}

}  // namespace

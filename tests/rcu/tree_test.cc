// Tree RCU on the two-processor board: grace periods with the other processor idle,
// switching, looping in the kernel or spinning; callbacks, barriers, the overload rule,
// wrapping numbers, a reader/updater stress; start-up and the hot-plug steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <memory>

#include "rcu_support.h"
#include "log_capture.h"
#include <krevo/cpumask.h>
#include <krevo/delay.h>
#include <krevo/gfp.h>
#include <krevo/sched_param.h>
#include <krevo/slab.h>

namespace {

using namespace rcu_test;
using namespace krevo;

struct Counted {
  rcu_head head;
  int* count;
};
void count_cb(rcu_head* h) { ++*container_of(h, Counted, head)->count; }

enum class Load { Idle, Switching, VoluntaryQs };
struct LoadCase {
  const char* name;
  Load load;
  bool cpu0_busy;
  unsigned long min_jiffies;  // a grace period takes at least this long
};

// CPU 1 idle, switching tasks or looping with quiescent-state reports;
// the waiter on CPU 0 sleeps meanwhile, with CPU 0 idle or kept busy by a loop of its own.
// One board per case (each case is a test program run of its own under ctest).
class GracePeriods : public ::testing::TestWithParam<LoadCase> {};

TEST_P(GracePeriods, EndWhateverTheProcessorsDo) {
  const LoadCase& c = GetParam();
  krevo_test::KernelEnv env{virtual_board()};
  unsigned long took = 0, before = 0, after = 0;
  int invoked = 0;
  with_rcu(env, [&] {
    volatile int stop = 0;
    Looper l1{nullptr, &stop};
    switch (c.load) {
      case Load::Idle: break;
      case Load::Switching: l1.fn = [] { (void)schedule_timeout_uninterruptible(1); }; break;
      case Load::VoluntaryQs: l1.fn = [] { udelay(100); (void)cond_resched(); rcu_all_qs(); }; break;
    }
    if (l1.fn) start_looper(l1, 1);
    Looper l0{[] { udelay(100); (void)cond_resched(); rcu_all_qs(); }, &stop};
    if (c.cpu0_busy) start_looper(l0, 0);
    before = rcu_batches_completed();
    unsigned long j0 = jiffies;
    synchronize_rcu();
    took = jiffies - j0;
    synchronize_rcu();
    synchronize_rcu_bh();
    Counted cb{{}, &invoked};
    call_rcu(&cb.head, count_cb);
    rcu_barrier();
    after = rcu_batches_completed();
    stop = 1;
    if (l1.fn) stop_looper(l1);
    if (c.cpu0_busy) stop_looper(l0);
  });
  EXPECT_EQ(invoked, 1);
  EXPECT_GE(after - before, 3u);
  EXPECT_GE(took, c.min_jiffies);
}

INSTANTIATE_TEST_SUITE_P(
    TreeRcu, GracePeriods,
    ::testing::Values(LoadCase{"Idle", Load::Idle, false, 0}, LoadCase{"IdleCpu0Busy", Load::Idle, true, 0},
                      LoadCase{"Switching", Load::Switching, false, 0},
                      LoadCase{"SwitchingCpu0Busy", Load::Switching, true, 0},
                      LoadCase{"LoopReporting", Load::VoluntaryQs, false, 0}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// A reader on CPU 1 never sees an object freed: the updater on CPU 0 replaces it and
// frees the old one after synchronize_rcu or from a callback, in turn.
struct Obj {
  rcu_head head;
  unsigned magic;
  unsigned serial;
};
constexpr unsigned kLive = 0x11FE11FE, kDead = 0xDEADDEAD;
Obj* volatile shared_obj;
void obj_free(Obj* o) {
  o->magic = kDead;
  kfree(o);
}
void obj_free_cb(rcu_head* h) { obj_free(container_of(h, Obj, head)); }

TEST(TreeRcu, ReadersNeverSeeFreedObjects) {
  krevo_test::KernelEnv env{virtual_board()};
  volatile long reads = 0, bad = 0;
  with_rcu(env, [&] {
    auto make = [](unsigned serial) {
      auto* o = static_cast<Obj*>(kmalloc(sizeof(Obj), GFP_KERNEL));
      o->magic = kLive;
      o->serial = serial;
      return o;
    };
    rcu_assign_pointer(const_cast<Obj*&>(shared_obj), make(0));
    volatile int stop = 0;
    Looper reader{[&] {
                    rcu_read_lock();
                    Obj* o = rcu_dereference(const_cast<Obj* const&>(shared_obj));
                    for (int i = 0; i < 50; i++)
                      if (READ_ONCE(o->magic) != kLive) bad = bad + 1;
                    rcu_read_unlock();
                    reads = reads + 1;
                    (void)cond_resched();
                    rcu_all_qs();
                  },
                  &stop};
    start_looper(reader, 1);
    for (unsigned i = 1; i <= 120; i++) {
      Obj* old = shared_obj;
      rcu_assign_pointer(const_cast<Obj*&>(shared_obj), make(i));
      if (i % 2) {
        synchronize_rcu();
        obj_free(old);
      } else {
        call_rcu(&old->head, obj_free_cb);
      }
      if (i % 16 == 0) (void)schedule_timeout_uninterruptible(1);
    }
    stop_looper(reader);
    rcu_barrier();
    obj_free(shared_obj);
  });
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

// Callbacks queued on both processors have all run when rcu_barrier returns.
TEST(TreeRcu, BarrierWaitsForCallbacksOfBothProcessors) {
  krevo_test::KernelEnv env{virtual_board()};
  int invoked = 0;
  int queued = 0;
  with_rcu(env, [&] {
    static Counted heads[64];
    volatile int stop = 0;
    Looper l1{[&] {
                if (queued < 32) {
                  heads[queued] = {{}, &invoked};
                  call_rcu(&heads[queued].head, count_cb);
                  queued++;
                }
                (void)schedule_timeout_uninterruptible(1);
              },
              &stop};
    start_looper(l1, 1);
    run_until([&] { return queued == 32; });
    for (int i = 32; i < 64; i++) {
      heads[i] = {{}, &invoked};
      call_rcu_sched(&heads[i].head, count_cb);
    }
    EXPECT_EQ(rcu_sched_data[1].qlen + rcu_sched_data[0].qlen + invoked, 64);
    rcu_barrier();
    EXPECT_EQ(invoked, 64);
    stop_looper(l1);
  });
}

// Numbers started just below the wrap pass through 0 without effect on the comparisons;
// cond_synchronize_rcu returns at once for a cookie whose grace period has ended.
TEST(TreeRcu, NumbersWrapAndCookiesTellEndedGracePeriods) {
  krevo_test::KernelEnv env{virtual_board()};
  unsigned long start = 0, end = 0, after_old_cookie = 0, fresh = 0, after_fresh = 0;
  with_rcu(
      env,
      [&] {
            start = rcu_batches_completed();
        for (int i = 0; i < 4; i++) synchronize_rcu();
        end = rcu_batches_completed();
        unsigned long cookie = get_state_synchronize_rcu();
        synchronize_rcu();
        unsigned long c = rcu_batches_completed();
        cond_synchronize_rcu(cookie);
        after_old_cookie = rcu_batches_completed() - c;
        fresh = get_state_synchronize_rcu();
        cond_synchronize_rcu(fresh);
        after_fresh = rcu_batches_completed();
      },
      {[] {
        for (rcu_state* rsp : {&rcu_sched_state, &rcu_bh_state}) rsp->gpnum = rsp->completed = 0xFFFFFFFEul;
      }});
  EXPECT_EQ(start, 0xFFFFFFFEul);
  EXPECT_GE(end, 2u);
  EXPECT_LT(end, 100u);
  EXPECT_EQ(after_old_cookie, 0u);
  EXPECT_TRUE(ULONG_CMP_GE(after_fresh, fresh));
}

// An expedited grace period ends with CPU 1 idle or looping in the kernel, whether it
// runs from the system workqueue (run time) or in the caller (only the boot task runs):
// the sequence moves by one start and one end per call. With rcu_normal set after
// start-up, the call waits for a normal grace period instead.
TEST(TreeRcu, ExpeditedGracePeriods) {
  krevo_test::KernelEnv env{virtual_board()};
  unsigned long seq_idle = 0, seq_busy = 0, seq_boot = 0, seq_normal = 0, normal_gps = 0;
  with_rcu(env, [&] {
    unsigned long s0 = rcu_exp_batches_completed();
    synchronize_rcu_expedited();
    seq_idle = rcu_exp_batches_completed() - s0;
    volatile int stop = 0;
    Looper busy{[] { (void)cond_resched(); }, &stop};
    start_looper(busy, 1);
    s0 = rcu_exp_batches_completed();
    synchronize_rcu_expedited();
    seq_busy = rcu_exp_batches_completed() - s0;
    rcu_scheduler_active = 1;
    s0 = rcu_exp_batches_completed();
    synchronize_sched_expedited();
    seq_boot = rcu_exp_batches_completed() - s0;
    rcu_scheduler_active = 2;
    stop_looper(busy);
    rcu_normal = 1;
    s0 = rcu_exp_batches_completed();
    unsigned long g0 = rcu_batches_completed();
    synchronize_rcu_expedited();
    seq_normal = rcu_exp_batches_completed() - s0;
    normal_gps = rcu_batches_completed() - g0;
    rcu_normal = 0;
  });
  EXPECT_EQ(seq_idle, 2u);
  EXPECT_EQ(seq_busy, 2u);
  EXPECT_EQ(seq_boot, 2u);
  EXPECT_EQ(seq_normal, 0u);
  EXPECT_GE(normal_gps, 1u);
}

// Start-up: the announcement, the threads by their names, and the priority clamp.
TEST(TreeRcu, StartUpMakesTheThreadsAndClampsTheirPriority) {
  krevo_test::KernelEnv env{virtual_board()};
  std::string log, sched_name, bh_name;
  unsigned policy = 0, prio = 0;
  std::unique_ptr<LogCapture> cap;
  with_rcu(
      env,
      [&] {
        task_struct* t = rcu_sched_state.gp_kthread;
        sched_name = t->comm;
        bh_name = rcu_bh_state.gp_kthread->comm;
        policy = t->policy;
        prio = t->rt_priority;
        log = cap->text();
        cap.reset();
      },
      {[&] {
        cap = std::make_unique<LogCapture>();
        kthread_prio = 150;
      }});
  EXPECT_EQ(sched_name, "rcu_sched");
  EXPECT_EQ(bh_name, "rcu_bh");
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(prio, 99u);
  EXPECT_NE(log.find("Hierarchical RCU implementation.\n"
                     "\tBuild-time adjustment of leaf fanout to 32.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("rcu_spawn_gp_kthread(): Limited prio to 99 from 150\n"), std::string::npos) << log;
}

}  // namespace

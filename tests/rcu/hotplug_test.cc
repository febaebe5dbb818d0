// Tree RCU's start-up geometry, idle tracking and hot-plug steps, called directly on a
// board without grace-period threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "../../kernel/rcu/rcu.h"
#include "../../kernel/rcu/tree.h"
#include <krevo/cpumask.h>
#include <krevo/interrupt.h>
#include <krevo/rcupdate.h>

namespace {

using namespace krevo;

// A board with RCU started for both processors, as start-up and CPU 1's bring-up leave
// it, and queueing enabled (the threads' start); RCU goes back to power-on afterwards.
class RcuSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    env.run([] {
      set_cpu_online(1, true);
      rcu_reset_state();
      rcu_init();
      rcu_scheduler_fully_active = 1;
    });
  }
  void TearDown() override {
    env.run([] {
      rcu_reset_state();
      set_cpu_online(1, false);
    });
  }
  krevo_test::KernelEnv env{krevo_test::KernelEnv::small_board()};
};

rcu_head heads[8];
void nop_cb(rcu_head*) {}

// Fills a processor's list with one callback per segment (done, wait, next-ready, next).
void fill_segments(rcu_data* rdp, rcu_head* h, int n) {
  rdp->nxtlist = n ? &h[0] : nullptr;
  for (int i = 0; i < n; i++) {
    h[i].func = nop_cb;
    h[i].next = i + 1 < n ? &h[i + 1] : nullptr;
  }
  for (int s = 0; s < RCU_NEXT_SIZE; s++) rdp->nxttail[s] = s < n ? &h[s].next : (n ? &h[n - 1].next : &rdp->nxtlist);
  rdp->qlen = n;
}

std::vector<rcu_head*> list_of(rcu_data* rdp, std::vector<int>* seg_ends) {
  std::vector<rcu_head*> out;
  for (rcu_head** p = &rdp->nxtlist; *p; p = &(*p)->next) {
    out.push_back(*p);
  }
  for (int s = 0; s < RCU_NEXT_SIZE; s++) {
    int n = 0;
    for (rcu_head** p = &rdp->nxtlist; p != rdp->nxttail[s]; p = &(*p)->next) n++;
    seg_ends->push_back(n);
  }
  return out;
}

// A dead processor's callbacks: its ready ones run on the survivor before the survivor's
// own waiting ones, its waiting ones start waiting anew behind the survivor's next ones,
// the counts add up, and its list is disabled until it is prepared again.
TEST_F(RcuSteps, DeadProcessorsCallbacksAreAdopted) {
  std::vector<rcu_head*> order;
  std::vector<int> ends;
  long qlen0 = 0, qlen1 = 0;
  bool disabled = false, reenabled = false;
  u32 initnext_dead = 0, initnext_back = 0;
  env.run([&] {
    rcu_data* d0 = &rcu_sched_data[0];
    rcu_data* d1 = &rcu_sched_data[1];
    // CPU 0: one done callback and one new one; CPU 1: one in each segment.
    heads[0] = {nullptr, nop_cb};
    heads[1] = {nullptr, nop_cb};
    d0->nxtlist = &heads[0];
    heads[0].next = &heads[1];
    d0->nxttail[0] = &heads[0].next;
    d0->nxttail[1] = d0->nxttail[2] = &heads[0].next;
    d0->nxttail[3] = &heads[1].next;
    d0->qlen = 2;
    fill_segments(d1, &heads[2], 4);
    rcu_report_dead(1);
    initnext_dead = rcu_get_root(&rcu_sched_state)->qsmaskinitnext;
    EXPECT_EQ(rcutree_dead_cpu(1), 0);
    order = list_of(d0, &ends);
    qlen0 = d0->qlen;
    qlen1 = d1->qlen;
    disabled = d1->nxttail[RCU_NEXT_TAIL] == nullptr;
    (void)rcutree_prepare_cpu(1);
    rcu_cpu_starting(1);
    reenabled = d1->nxttail[RCU_NEXT_TAIL] == &d1->nxtlist && d1->nxtlist == nullptr;
    initnext_back = rcu_get_root(&rcu_sched_state)->qsmaskinitnext;
    // The survivor's list no longer holds board statics once the test ends.
    d0->nxtlist = nullptr;
    for (auto& t : d0->nxttail) t = &d0->nxtlist;
    d0->qlen = 0;
  });
  std::vector<rcu_head*> want = {&heads[0], &heads[2], &heads[1], &heads[3], &heads[4], &heads[5]};
  EXPECT_EQ(order, want);
  EXPECT_EQ(ends[RCU_DONE_TAIL], 2);  // both done callbacks are ready
  EXPECT_EQ(ends[RCU_NEXT_TAIL], 6);
  EXPECT_EQ(qlen0, 6);
  EXPECT_EQ(qlen1, 0);
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(reenabled);
  EXPECT_EQ(initnext_dead, 0x1u);
  EXPECT_EQ(initnext_back, 0x3u);
}

// A callback queued on a processor whose list is disabled is dropped with a warning; with
// one processor online a grace-period wait returns at once.
TEST_F(RcuSteps, OfflineQueueingAndSingleProcessorWaits) {
  long qlen = -1;
  std::string log;
  env.run([&] {
    LogCapture cap;
    rcu_sched_data[0].nxttail[RCU_NEXT_TAIL] = nullptr;
    call_rcu(&heads[0], nop_cb);
    qlen = rcu_sched_data[0].qlen;
    for (auto& t : rcu_sched_data[0].nxttail) t = &rcu_sched_data[0].nxtlist;
    set_cpu_online(1, false);
    synchronize_sched();
    synchronize_rcu_bh();
    log = cap.text();
  });
  EXPECT_EQ(qlen, 0);
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
}

// The idle-tracking counter is odd while RCU watches: idle entry and exit, an interrupt
// taken in idle, non-maskable interrupts nesting inside it.
TEST_F(RcuSteps, IdleTrackingCounter) {
  struct Step {
    void (*op)();
    bool watching;
    s64 nesting;
  };
  const Step steps[] = {
      {rcu_idle_enter, false, 0},
      {rcu_irq_enter, true, 1},
      {rcu_nmi_enter, true, 1},
      {rcu_nmi_exit, true, 1},
      {rcu_irq_exit, false, 0},
      {rcu_nmi_enter, true, 0},
      {rcu_nmi_exit, false, 0},
      {rcu_idle_exit, true, DYNTICK_TASK_EXIT_IDLE},
      {rcu_idle_exit, true, DYNTICK_TASK_EXIT_IDLE + DYNTICK_TASK_NEST_VALUE},
      {rcu_idle_enter, true, DYNTICK_TASK_EXIT_IDLE},
  };
  env.run([&] {
    for (const Step& s : steps) {
      s.op();
      EXPECT_EQ(rcu_is_watching(), s.watching);
      EXPECT_EQ(rcu_dynticks_cpu[0].dynticks_nesting, s.nesting);
    }
    EXPECT_EQ(rcu_dynticks_cpu[0].dynticks_nmi_nesting, 0);
  });
}

// A callback queued while RCU does not watch the processor raises the soft interrupt.
TEST_F(RcuSteps, CallbackQueuedInIdleRaisesTheSoftInterrupt) {
  bool raised = false;
  env.run([&] {
    rcu_idle_enter();
    call_rcu(&heads[0], nop_cb);
    raised = local_softirq_pending() & (1u << RCU_SOFTIRQ);
    this_cpu_ptr(irq_stat)->__softirq_pending = 0;
    rcu_idle_exit();
    rcu_sched_data[0].nxtlist = nullptr;
    for (auto& t : rcu_sched_data[0].nxttail) t = &rcu_sched_data[0].nxtlist;
    rcu_sched_data[0].qlen = 0;
  });
  EXPECT_TRUE(raised);
}

// Suspend and hibernation raise the expedited nesting by one and resume lowers it.
TEST_F(RcuSteps, PowerManagementExpeditesGracePeriods) {
  const std::pair<unsigned long, int> steps[] = {
      {PM_SUSPEND_PREPARE, 1}, {PM_HIBERNATION_PREPARE, 2}, {7, 2}, {PM_POST_HIBERNATION, 1}, {PM_POST_SUSPEND, 0}};
  env.run([&] {
    for (auto [action, nesting] : steps) {
      EXPECT_EQ(rcu_pm_notify(nullptr, action, nullptr), 1);
      EXPECT_EQ(rcu_expedited_nesting, nesting);
      EXPECT_EQ(rcu_gp_is_expedited(), nesting != 0);
    }
  });
}

// A leaf fanout of 1 prints the geometry message, warns and uses 32.
TEST(RcuStartUp, BadLeafFanoutFallsBackTo32) {
  krevo_test::KernelEnv env{krevo_test::KernelEnv::small_board()};
  std::string log;
  int fanout = 0;
  env.run([&] {
    LogCapture cap;
    rcu_reset_state();
    rcu_fanout_leaf = 1;
    rcu_init();
    fanout = rcu_fanout_leaf;
    log = cap.text();
    rcu_reset_state();
  });
  EXPECT_EQ(fanout, 32);
  EXPECT_NE(log.find("\tBoot-time adjustment of leaf fanout to 1.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("RCU: Adjusting geometry for rcu_fanout_leaf=1, nr_cpu_ids=2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
}

}  // namespace

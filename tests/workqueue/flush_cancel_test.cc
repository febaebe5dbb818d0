// Waiting for and removing work: flushing a workqueue by colours (with more flushers
// than colours), flushing and cancelling single items (barriers behind a running
// instance, the grab loop and CANCELING), draining that takes only chained items,
// destroying, freezing, and a processor's pools through hot-plug.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wq_support.h"
#include "log_capture.h"
#include <krevo/errno.h>

namespace {

using namespace wq_test;
using namespace krevo;

class WorkqueueFlush : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

size_t list_length(list_head* head) {
  size_t n = 0;
  for (list_head* p = head->next; p != head; p = p->next) n++;
  return n;
}

struct Gate {
  completion c;
  Gate() { init_completion(&c); }
};

TEST_F(WorkqueueFlush, FlushingAWorkqueueByColours) {
  with_workers(env, [] {
    workqueue_struct* wq = alloc_workqueue("colours", 0, 0);
    ASSERT_NE(wq, nullptr);
    // Nothing queued: back at once, without sleeping.
    unsigned long switches = current->nvcsw;
    flush_workqueue(wq);
    EXPECT_EQ(current->nvcsw, switches);

    // 15 flushers while colour c is in flight: the first waits for it, 13 queue with
    // the next 13 colours, and the 15th finds every colour taken and waits in overflow.
    Gate gate;
    Probe a;
    a.gate = &gate.c;
    const int c = wq->work_color;
    EXPECT_TRUE(queue_work_on(0, wq, &a.work));
    run_until([&] { return a.running; });
    std::vector<std::unique_ptr<Helper>> flushers;
    for (int i = 0; i < 15; i++) {
      flushers.push_back(std::make_unique<Helper>([wq] { flush_workqueue(wq); }));
      run_until([&] { return flushers.back()->sleeping(); });
    }
    {
      MutexGuard g(wq->mutex);
      ASSERT_NE(wq->first_flusher, nullptr);
      EXPECT_EQ(wq->first_flusher->flush_color, c);
      EXPECT_EQ(list_length(&wq->flusher_queue), 13u);
      EXPECT_EQ(list_length(&wq->flusher_overflow), 1u);
      EXPECT_EQ(wq->work_color, (c + 14) % WORK_NR_COLORS);
      EXPECT_EQ(wq->flush_color, c);
    }
    for (auto& f : flushers) EXPECT_FALSE(f->done());
    complete(&gate.c);
    run_until([&] {
      for (auto& f : flushers)
        if (!f->done()) return false;
      return true;
    });
    {
      MutexGuard g(wq->mutex);
      EXPECT_EQ(wq->first_flusher, nullptr);
      EXPECT_TRUE(list_empty(&wq->flusher_queue));
      EXPECT_TRUE(list_empty(&wq->flusher_overflow));
      EXPECT_EQ(wq->flush_color, wq->work_color);
    }
    flushers.clear();

    // An item queued after the flush started is not waited for.
    Gate ga, gb;
    Probe first, later;
    first.gate = &ga.c;
    later.gate = &gb.c;
    EXPECT_TRUE(queue_work_on(0, wq, &first.work));
    run_until([&] { return first.running; });
    {
      Helper flusher([wq] { flush_workqueue(wq); });
      run_until([&] { return flusher.sleeping(); });
      EXPECT_TRUE(queue_work_on(1, wq, &later.work));
      complete(&ga.c);
      run_until([&] { return flusher.done(); });
      EXPECT_EQ(later.runs, 0);
    }
    complete(&gb.c);
    flush_workqueue(wq);
    EXPECT_EQ(later.runs, 1);
    destroy_workqueue(wq);
  });
}

// flush_work: false for an idle item; true once a running one has finished; for one
// running and queued again the barrier goes behind the queued instance.
TEST_F(WorkqueueFlush, FlushingAnItemWaitsForTheInstancesBeforeIt) {
  with_workers(env, [] {
    Probe idle;
    EXPECT_FALSE(flush_work(&idle.work));

    for (bool requeue : {false, true}) {
      Gate gate;
      Probe p;
      p.gate = &gate.c;
      EXPECT_TRUE(queue_work_on(1, system_wq, &p.work));
      run_until([&] { return p.running; });
      if (requeue) EXPECT_TRUE(queue_work_on(1, system_wq, &p.work));
      volatile int result = -1, runs_seen = -1;
      Helper flusher([&] {
        result = flush_work(&p.work);
        runs_seen = p.runs;
      });
      run_until([&] { return flusher.sleeping(); });
      EXPECT_EQ(result, -1);
      complete_all(&gate.c);
      run_until([&] { return flusher.done(); });
      EXPECT_EQ(result, 1);
      EXPECT_EQ(runs_seen, requeue ? 2 : 1) << requeue;
    }

    // A delayed item: its timer is stopped and it is queued and waited for at once.
    struct D {
      delayed_work dw;
      volatile int runs = 0;
    } d;
    INIT_DELAYED_WORK(&d.dw, [](work_struct* w) {
      auto* self = container_of(to_delayed_work(w), D, dw);
      self->runs = self->runs + 1;
    });
    EXPECT_TRUE(queue_delayed_work_on(0, system_wq, &d.dw, 1000));
    EXPECT_TRUE(flush_delayed_work(&d.dw));
    EXPECT_EQ(d.runs, 1);
    EXPECT_FALSE(timer_pending(&d.dw.timer));
  });
}

struct Counted {
  delayed_work dw;
  volatile int runs = 0;
  completion* gate = nullptr;
  Counted() {
    INIT_DELAYED_WORK(&dw, [](work_struct* w) {
      auto* self = container_of(to_delayed_work(w), Counted, dw);
      if (self->gate) wait_for_completion(self->gate);
      self->runs = self->runs + 1;
    });
  }
};

TEST_F(WorkqueueFlush, CancellingTakesPendingInstancesAndWaitsForRunningOnes) {
  with_workers(env, [] {
    // Its timer not yet run out: taken off, and the function never runs.
    Counted armed;
    EXPECT_TRUE(queue_delayed_work_on(0, system_wq, &armed.dw, 50));
    EXPECT_TRUE(cancel_delayed_work_sync(&armed.dw));
    EXPECT_FALSE(timer_pending(&armed.dw.timer));
    unsigned long until = jiffies + 60;
    tick_until([&] { return time_after(jiffies, until); });
    EXPECT_EQ(armed.runs, 0);
    EXPECT_EQ(armed.dw.work.data.load(), WORK_STRUCT_NO_POOL);  // cancelled: no pool
    EXPECT_FALSE(cancel_delayed_work_sync(&armed.dw));  // idle

    // Running: waited for; true only if it was pending as well.
    for (bool pending : {false, true}) {
      Gate gate;
      Counted c;
      c.gate = &gate.c;
      EXPECT_TRUE(queue_delayed_work_on(1, system_wq, &c.dw, 0));
      run_until([&] { return work_busy(&c.dw.work) == WORK_BUSY_RUNNING; });
      if (pending) EXPECT_TRUE(queue_delayed_work_on(1, system_wq, &c.dw, 0));
      volatile int result = -1;
      Helper canceller([&] { result = cancel_delayed_work_sync(&c.dw); });
      run_until([&] { return canceller.sleeping(); });
      EXPECT_EQ(result, -1);
      complete_all(&gate.c);
      run_until([&] { return canceller.done(); });
      EXPECT_EQ(result, pending ? 1 : 0);
      EXPECT_EQ(c.runs, 1);  // the pending instance never ran
      EXPECT_EQ(work_busy(&c.dw.work), 0u);
    }

    // Without waiting: a pending item comes off its pool's list, an idle one is left.
    Counted q;
    EXPECT_FALSE(cancel_work(&q.dw.work));
    Gate gate;
    Probe blocker;
    blocker.gate = &gate.c;
    workqueue_struct* one = alloc_ordered_workqueue("one", 0);
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(queue_work(one, &blocker.work));
    run_until([&] { return blocker.running; });
    EXPECT_TRUE(queue_work(one, &q.dw.work));  // held back by the limit of 1
    EXPECT_TRUE(cancel_work(&q.dw.work));
    EXPECT_FALSE(work_pending(&q.dw.work));
    EXPECT_EQ(one->dfl_pwq->nr_in_flight[0], 1);
    EXPECT_TRUE(list_empty(&one->dfl_pwq->delayed_works));
    complete(&gate.c);
    destroy_workqueue(one);
    EXPECT_EQ(q.runs, 0);
  });
}

// Two cancellers of one running item: the first owns it (CANCELING) and waits for the
// run; the second sleeps until the first has cleared it. Meanwhile queueing and a plain
// cancel do nothing.
TEST_F(WorkqueueFlush, ASecondCancellerSleepsUntilTheFirstHasCleared) {
  with_workers(env, [] {
    Gate gate;
    Probe p;
    p.gate = &gate.c;
    EXPECT_TRUE(queue_work_on(0, system_wq, &p.work));
    run_until([&] { return p.running; });
    volatile int r1 = -1, r2 = -1, first_done_when_second_returned = -1;
    Helper first([&] { r1 = cancel_work_sync(&p.work); }, "canceller1");
    run_until([&] { return first.sleeping(); });
    EXPECT_EQ(p.work.data.load() & (WORK_STRUCT_PENDING | WORK_OFFQ_CANCELING | WORK_STRUCT_PWQ),
              WORK_STRUCT_PENDING | WORK_OFFQ_CANCELING);
    Helper second(
        [&] {
          r2 = cancel_work_sync(&p.work);
          first_done_when_second_returned = first.done();
        },
        "canceller2");
    run_until([&] { return second.sleeping(); });
    EXPECT_FALSE(queue_work_on(0, system_wq, &p.work));
    EXPECT_FALSE(cancel_work(&p.work));
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(r2, -1);
    complete(&gate.c);
    run_until([&] { return first.done() && second.done(); });
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(first_done_when_second_returned, 1);
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.work.data.load(), WORK_STRUCT_NO_POOL);  // a cancel forgets the pool
  });
}

// Before the first workers exist a flush has nothing to wait with: a warning and false;
// a cancel still takes the item off.
TEST_F(WorkqueueFlush, BeforeTheFirstWorkersFlushesWarnAndCancelsTakeItemsOff) {
  env.run([&] {
    boot_scheduler(env, 1);
    Probe p;
    EXPECT_TRUE(queue_work_on(0, system_wq, &p.work));
    {
      LogCapture log;
      EXPECT_FALSE(flush_work(&p.work));
      EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
    }
    EXPECT_TRUE(cancel_work_sync(&p.work));
    EXPECT_TRUE(list_empty(&cpu_pool(0)->worklist));
    EXPECT_EQ(per_cpu_pwq(system_wq, 0)->nr_active, 0);
    EXPECT_EQ(p.runs, 0);
  });
}

struct Chain {
  work_struct work;
  workqueue_struct* wq = nullptr;
  volatile int runs = 0;
  int limit = 0;
};
void chain_fn(work_struct* w) {
  auto* c = container_of(w, Chain, work);
  c->runs = c->runs + 1;
  if (c->runs < c->limit) EXPECT_TRUE(queue_work(c->wq, &c->work));
}

// Draining takes the workqueue's own items that queue themselves again and refuses
// everyone else (the refused item stays idle and usable); destroying drains first.
TEST_F(WorkqueueFlush, DrainingTakesOnlyChainedItems) {
  with_workers(env, [] {
    workqueue_struct* wq = alloc_workqueue("chains", 0, 0);
    ASSERT_NE(wq, nullptr);
    Gate gate;
    Probe blocker, outsider;
    blocker.gate = &gate.c;
    EXPECT_TRUE(queue_work_on(0, wq, &blocker.work));
    run_until([&] { return blocker.running; });
    Helper drainer([wq] { drain_workqueue(wq); });
    run_until([&] { return drainer.sleeping(); });
    EXPECT_TRUE(wq->flags & __WQ_DRAINING);
    {
      LogCapture log;
      EXPECT_FALSE(queue_work_on(1, wq, &outsider.work));
      EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
    }
    EXPECT_FALSE(work_pending(&outsider.work));
    complete(&gate.c);
    run_until([&] { return drainer.done(); });
    EXPECT_FALSE(wq->flags & __WQ_DRAINING);
    EXPECT_TRUE(queue_work_on(1, wq, &outsider.work));  // accepted again
    flush_workqueue(wq);
    EXPECT_EQ(outsider.runs, 1);

    // A chain of 5 runs, each queueing the next from its own function.
    Chain chain;
    INIT_WORK(&chain.work, chain_fn);
    chain.wq = wq;
    chain.limit = 5;
    EXPECT_TRUE(queue_work_on(1, wq, &chain.work));
    destroy_workqueue(wq);
    EXPECT_EQ(chain.runs, 5);
  });
}

// A workqueue that still has work after its drain is kept, with warnings and a dump.
TEST_F(WorkqueueFlush, DestroyingABusyWorkqueueKeepsIt) {
  with_workers(env, [] {
    workqueue_struct* wq = alloc_workqueue("kept", 0, 0);
    ASSERT_NE(wq, nullptr);
    pool_workqueue* pwq = per_cpu_pwq(wq, 1);
    {
      SpinLockIrq g(pwq->pool->lock);
      get_pwq(pwq);  // someone still refers to it
    }
    {
      LogCapture log;
      destroy_workqueue(wq);
      EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
      EXPECT_NE(log.text().find("Showing busy workqueues and worker pools:\n"), std::string::npos);
    }
    // Still listed and working.
    bool listed = false;
    workqueue_struct* w;
    list_for_each_entry(w, &workqueues, list) listed |= w == wq;
    EXPECT_TRUE(listed);
    Probe p;
    EXPECT_TRUE(queue_work_on(1, wq, &p.work));
    flush_workqueue(wq);
    EXPECT_EQ(p.runs, 1);
    put_pwq_unlocked(pwq);
    destroy_workqueue(wq);
    listed = false;
    list_for_each_entry(w, &workqueues, list) listed |= w == wq;
    EXPECT_FALSE(listed);
  });
}

// While freezing, freezable workqueues hold new items back until the thaw; the others
// go on.
TEST_F(WorkqueueFlush, FreezingHoldsFreezableItemsUntilTheThaw) {
  with_workers(env, [] {
    Gate gate;
    Probe active, held, other;
    active.gate = &gate.c;
    EXPECT_TRUE(queue_work_on(0, system_freezable_wq, &active.work));
    run_until([&] { return active.running; });
    freeze_workqueues_begin();
    EXPECT_TRUE(workqueue_freezing);
    EXPECT_EQ(per_cpu_pwq(system_freezable_wq, 0)->max_active, 0);
    EXPECT_TRUE(freeze_workqueues_busy());  // the running item is still active
    EXPECT_TRUE(queue_work_on(0, system_freezable_wq, &held.work));
    EXPECT_TRUE(queue_work_on(0, system_wq, &other.work));
    complete(&gate.c);
    run_until([&] { return !freeze_workqueues_busy() && other.runs; });
    EXPECT_EQ(held.runs, 0);
    EXPECT_EQ(list_length(&per_cpu_pwq(system_freezable_wq, 0)->delayed_works), 1u);
    thaw_workqueues();
    EXPECT_FALSE(workqueue_freezing);
    run_until([&] { return held.runs; });
    EXPECT_EQ(per_cpu_pwq(system_freezable_wq, 0)->max_active, 256);
  });
}

// Offline, a processor's pools are served by unbound workers outside concurrency
// management; online again, the workers are rebound and counted again.
TEST_F(WorkqueueFlush, AProcessorsPoolsThroughOfflineAndOnline) {
  with_workers(env, [] {
    EXPECT_EQ(workqueue_offline_cpu(1), 0);
    for (int hi = 0; hi < 2; hi++) {
      worker_pool* pool = cpu_pool(1, hi);
      EXPECT_TRUE(pool->flags & POOL_DISASSOCIATED);
      EXPECT_EQ(pool->nr_running.load(), 0);
      MutexGuard g(pool->attach_mutex);
      worker* w;
      list_for_each_entry(w, &pool->workers, node) EXPECT_TRUE(w->flags & WORKER_UNBOUND);
    }
    Probe during;
    EXPECT_TRUE(queue_work_on(1, system_wq, &during.work));
    run_until([&] { return during.runs; });
    EXPECT_TRUE(during.worker_flags & WORKER_UNBOUND);
    EXPECT_EQ(during.nr_running_seen, 0);

    EXPECT_EQ(workqueue_online_cpu(1), 0);
    for (int hi = 0; hi < 2; hi++) {
      worker_pool* pool = cpu_pool(1, hi);
      EXPECT_FALSE(pool->flags & POOL_DISASSOCIATED);
      MutexGuard g(pool->attach_mutex);
      worker* w;
      list_for_each_entry(w, &pool->workers, node) EXPECT_FALSE(w->flags & WORKER_UNBOUND);
    }
    Probe after;
    EXPECT_TRUE(queue_work_on(1, system_wq, &after.work));
    run_until([&] { return after.runs; });
    EXPECT_EQ(after.cpu, 1);
    EXPECT_EQ(after.nr_running_seen, 1);
    EXPECT_EQ(after.worker_flags & (WORKER_UNBOUND | WORKER_REBOUND), 0u);
    // A processor whose pools have workers needs no new ones.
    EXPECT_EQ(workqueue_prepare_cpu(1), 0);
  });
}

}  // namespace

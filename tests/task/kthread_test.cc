// Kernel threads through kthreadd on both processors: creation, binding, parking with
// the per-processor rebinding, stopping (before the first wake-up too), who frees the
// creation request, a creation short of memory, and kthread workers.
#include <gtest/gtest.h>

#include <cstdio>

#include "task_support.h"
#include "../../mm/slab.h"
#include <krevo/errno.h>
#include <krevo/hardirq.h>
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/string.h>
#include <krevo/timer.h>
#include <krevo/vmstat.h>

namespace {

using namespace task_test;
using namespace krevo;

class Kthread : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// Objects in use over every cache, with the per-processor arrays drained first.
unsigned long slab_objects_in_use() {
  unsigned long total = 0;
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    (void)kmem_cache_shrink(c);
    slabinfo info{};
    get_slabinfo(c, &info);
    total += info.active_objs;
  }
  return total;
}

// What a creation leaves behind when it is all over.
struct Footprint {
  unsigned long objects, stack_kb;
  int threads;
  unsigned long forks;
  static Footprint now() {
    rcu_barrier();
    return {slab_objects_in_use(), global_page_state(NR_KERNEL_STACK_KB), nr_threads, total_forks};
  }
};

struct Probe {
  volatile int started = 0, parks = 0, unparks = 0, stop_seen = 0;
  volatile unsigned cpu = ~0u, cpu_after_unpark = ~0u;
};

// Runs until stopped, parking when asked; its exit code is 42.
int probe_fn(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->cpu = smp_processor_id();
  p->started = 1;
  for (;;) {
    if (kthread_should_park()) {
      p->parks = p->parks + 1;
      kthread_parkme();
      p->cpu_after_unpark = smp_processor_id();
      p->unparks = p->unparks + 1;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    if (!kthread_should_park()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  __set_current_state(TASK_RUNNING);
  p->stop_seen = 1;
  return 42;
}

TEST_F(Kthread, PerCpuThreadsRunParkUnparkAndStopOnTheirProcessor) {
  with_kthreadd(env, [] {
    EXPECT_STREQ(kthreadd_task->comm, "kthreadd");
    EXPECT_TRUE(kthreadd_task->flags & PF_KTHREAD);
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      Probe p;
      task_struct* t = kthread_create_on_cpu(probe_fn, &p, cpu, "probe/%u");
      ASSERT_FALSE(IS_ERR(t));
      char name[16];
      std::snprintf(name, sizeof name, "probe/%u", cpu);
      EXPECT_STREQ(t->comm, name);
      EXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
      EXPECT_EQ(t->parent, kthreadd_task);
      EXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);  // it waits for its first wake-up
      EXPECT_EQ(p.started, 0);
      EXPECT_EQ(kthread_data(t), &p);
      wake_up_process(t);
      run_until([&] { return p.started; });
      EXPECT_EQ(p.cpu, cpu);

      EXPECT_EQ(kthread_park(t), 0);
      EXPECT_EQ(p.parks, 1);
      EXPECT_EQ(t->state, TASK_PARKED);
      EXPECT_EQ(kthread_park(t), 0);  // parked already: nothing more
      EXPECT_EQ(p.parks, 1);
      // Moved away while parked, it goes back to its processor before it runs.
      EXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(1 - cpu)), 0);
      kthread_unpark(t);
      run_until([&] { return p.cpu_after_unpark != ~0u; });
      EXPECT_EQ(p.cpu_after_unpark, cpu);
      // Asked to park again as soon as it is back in its loop, maybe still on its way to
      // sleep: each time it shows the parked state once kthread_park returns, and comes
      // back on its processor.
      for (int round = 2; round <= 200; round++) {
        EXPECT_EQ(kthread_park(t), 0);
        ASSERT_EQ(t->state, TASK_PARKED) << "round " << round;
        kthread_unpark(t);
        run_until([&] { return p.unparks == round; });
        ASSERT_EQ(p.cpu_after_unpark, cpu) << "round " << round;
      }
      EXPECT_EQ(kthread_stop(t), 42);
      EXPECT_EQ(p.stop_seen, 1);
    }
  });
}

TEST_F(Kthread, BindingAThreadBeforeItRunsPutsItOnThatProcessor) {
  with_kthreadd(env, [] {
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      Probe p;
      task_struct* t = kthread_create(probe_fn, &p, "bound%u", cpu);
      ASSERT_FALSE(IS_ERR(t));
      kthread_bind(t, cpu);
      EXPECT_EQ(t->nr_cpus_allowed, 1);
      wake_up_process(t);
      run_until([&] { return p.started; });
      EXPECT_EQ(p.cpu, cpu);
      EXPECT_EQ(kthread_stop(t), 42);
    }
  });
}

TEST_F(Kthread, AThreadStoppedBeforeItsFirstWakeUpNeverRunsItsFunction) {
  with_kthreadd(env, [] {
    Footprint before = Footprint::now();
    Probe p;
    task_struct* t = kthread_create(probe_fn, &p, "never");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_EQ(p.started, 0);
    run_until([&] { return nr_threads == before.threads; });
    Footprint after = Footprint::now();
    EXPECT_EQ(after.objects, before.objects);  // request, records, pid: all freed once
    EXPECT_EQ(after.stack_kb, before.stack_kb);
  });
}

TEST_F(Kthread, TheRequestIsFreedOnceWhoeverFinishesWithItLast) {
  with_kthreadd(env, [] {
    Footprint base = Footprint::now();

    // The creator finishes last: kthreadd's child hands the task back.
    Probe p;
    task_struct* t = kthread_create(probe_fn, &p, "normal");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), -EINTR);
    run_until([&] { return nr_threads == base.threads; });
    EXPECT_EQ(Footprint::now().objects, base.objects);

    // A killed creator gives up at once: the new thread finds the request taken, frees
    // it and exits by itself.
    send_kill(current);
    t = kthread_create(probe_fn, &p, "orphan");
    clear_kill(current);
    EXPECT_EQ(PTR_ERR(t), -EINTR);
    run_until([&] { return total_forks == base.forks + 2 && nr_threads == base.threads; });
    EXPECT_EQ(p.started, 0);
    EXPECT_EQ(Footprint::now().objects, base.objects);

    // kthreadd's fork fails: it reports the error to a waiting creator, who frees the
    // request ...
    kthreadd_task->fail_nth = 1;
    t = kthread_create(probe_fn, &p, "nomem");
    EXPECT_EQ(PTR_ERR(t), -ENOMEM);
    EXPECT_EQ(Footprint::now().objects, base.objects);

    // ... and frees it itself when the creator is gone.
    kthreadd_task->fail_nth = 1;
    send_kill(current);
    t = kthread_create(probe_fn, &p, "nomem2");
    clear_kill(current);
    EXPECT_EQ(PTR_ERR(t), -EINTR);
    run_until([&] { return kthreadd_task->fail_nth == 0; });
    run_until([&] { return kthreadd_task->state != TASK_RUNNING && !kthreadd_task->on_cpu; });
    EXPECT_EQ(Footprint::now().objects, base.objects);
    EXPECT_EQ(total_forks, base.forks + 2);
  });
}

TEST_F(Kthread, ACreationShortOfMemoryLeavesNothingBehind) {
  with_kthreadd(env, [] {
    Footprint base = Footprint::now();
    int failures = 0;
    for (int n = 1; n <= 12; n++) {
      Probe p;
      kthreadd_task->fail_nth = n;
      task_struct* t = kthread_create(probe_fn, &p, "short%d", n);
      if (!IS_ERR(t)) {
        kthreadd_task->fail_nth = 0;
        EXPECT_EQ(kthread_stop(t), -EINTR);
        run_until([&] { return nr_threads == base.threads; });
        break;
      }
      failures++;
      EXPECT_EQ(PTR_ERR(t), -ENOMEM) << "allocation " << n;
      Footprint f = Footprint::now();
      EXPECT_EQ(f.objects, base.objects) << "allocation " << n;
      EXPECT_EQ(f.stack_kb, base.stack_kb) << "allocation " << n;
      EXPECT_EQ(f.threads, base.threads) << "allocation " << n;
      EXPECT_EQ(f.forks, base.forks) << "allocation " << n;
    }
    // The record, the stack, the signal actions and record, and the pid.
    EXPECT_EQ(failures, 5);
    Footprint after = Footprint::now();
    EXPECT_EQ(after.objects, base.objects);
    EXPECT_EQ(after.stack_kb, base.stack_kb);
    EXPECT_EQ(after.forks, base.forks + 1);
  });
}

// --- Kthread workers ---------------------------------------------------------------------

struct Counted {
  kthread_work work;
  kthread_delayed_work dwork;
  volatile int runs = 0, druns = 0;
  volatile int hold = 0, running = 0;  // a running item waits while hold is set
};

void counted_fn(kthread_work* w) {
  auto* c = container_of(w, Counted, work);
  c->running = 1;
  while (c->hold) cpu_relax();
  c->runs = c->runs + 1;
  c->running = 0;
}

void delayed_fn(kthread_work* w) {
  Counted* c = container_of(container_of(w, kthread_delayed_work, work), Counted, dwork);
  c->druns = c->druns + 1;
}

// One tick's timer work on this processor.
void tick() {
  local_irq_disable();
  irq_enter();
  jiffies_64 = jiffies_64 + 1;
  run_local_timers();
  irq_exit();
  local_irq_enable();
}

TEST_F(Kthread, WorkersQueueFlushAndRefuseAnItemQueuedTwice) {
  with_kthreadd(env, [] {
    kthread_worker* w = kthread_create_worker_on_cpu(1, 0, "kworker/%d", 1);
    ASSERT_FALSE(IS_ERR(w));
    EXPECT_STREQ(w->task->comm, "kworker/1");
    Counted c;
    kthread_init_work(&c.work, counted_fn);
    c.hold = 1;
    EXPECT_TRUE(kthread_queue_work(w, &c.work));
    run_until([&] { return c.running; });
    EXPECT_TRUE(kthread_queue_work(w, &c.work));   // running, not queued: queued again
    EXPECT_FALSE(kthread_queue_work(w, &c.work));  // already queued
    c.hold = 0;
    kthread_flush_work(&c.work);
    EXPECT_EQ(c.runs, 2);
    kthread_flush_work(&c.work);  // neither queued nor running: at once
    kthread_flush_worker(w);
    EXPECT_EQ(c.runs, 2);
    kthread_destroy_worker(w);
  });
}

TEST_F(Kthread, CancellingWaitsForARunningItemAndRefusesQueueingMeanwhile) {
  with_kthreadd(env, [] {
    // The worker spins in held items on CPU 1; everything else runs on CPU 0.
    kthread_worker* w = kthread_create_worker_on_cpu(1, 0, "canceller");
    ASSERT_FALSE(IS_ERR(w));
    Counted c;
    kthread_init_work(&c.work, counted_fn);
    EXPECT_FALSE(kthread_cancel_work_sync(&c.work));  // never queued

    // Pending: taken off the list, never runs.
    c.hold = 1;
    Counted blocker;
    kthread_init_work(&blocker.work, counted_fn);
    blocker.hold = 1;
    EXPECT_TRUE(kthread_queue_work(w, &blocker.work));
    run_until([&] { return blocker.running; });
    EXPECT_TRUE(kthread_queue_work(w, &c.work));
    EXPECT_TRUE(kthread_cancel_work_sync(&c.work));
    blocker.hold = 0;
    kthread_flush_worker(w);
    EXPECT_EQ(c.runs, 0);

    // Running: the cancel waits for it, and queueing meanwhile is refused.
    EXPECT_TRUE(kthread_queue_work(w, &c.work));
    run_until([&] { return c.running; });
    volatile int cancel_done = 0;
    struct Ctx {
      Counted* c;
      volatile int* done;
    } ctx{&c, &cancel_done};
    task_struct* canceller = kthread_create(
        [](void* a) -> int {
          auto* x = static_cast<Ctx*>(a);
          (void)kthread_cancel_work_sync(&x->c->work);
          *x->done = 1;
          while (!kthread_should_stop()) schedule_timeout_interruptible(1);
          return 0;
        },
        &ctx, "cancel");
    ASSERT_FALSE(IS_ERR(canceller));
    kthread_bind(canceller, 0);
    wake_up_process(canceller);
    run_until([&] { return c.work.canceling == 1; });
    EXPECT_FALSE(kthread_queue_work(w, &c.work));
    EXPECT_EQ(cancel_done, 0);
    c.hold = 0;
    run_until([&] { return cancel_done; });
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.work.canceling, 0);
    EXPECT_EQ(kthread_stop(canceller), 0);
    kthread_destroy_worker(w);
  });
}

TEST_F(Kthread, DelayedItemsRunAfterTheirDelayAndCanBeModifiedOrCancelled) {
  with_kthreadd(env, [] {
    kthread_worker* w = kthread_create_worker_on_cpu(0, 0, "delayed");
    ASSERT_FALSE(IS_ERR(w));
    Counted c;
    kthread_init_delayed_work(&c.dwork, delayed_fn);

    // Never queued: mod arms it and answers false.
    EXPECT_FALSE(kthread_mod_delayed_work(w, &c.dwork, 5));
    EXPECT_FALSE(kthread_queue_delayed_work(w, &c.dwork, 5));  // pending already
    for (int i = 0; i < 4; i++) tick();
    kthread_flush_worker(w);
    EXPECT_EQ(c.druns, 0);
    // Moved further out: the pending instance is cancelled first.
    EXPECT_TRUE(kthread_mod_delayed_work(w, &c.dwork, 10));
    for (int i = 0; i < 9; i++) tick();
    kthread_flush_worker(w);
    EXPECT_EQ(c.druns, 0);
    for (int i = 0; i < 3; i++) tick();
    kthread_flush_work(&c.dwork.work);
    EXPECT_EQ(c.druns, 1);

    // Cancelled while its timer runs: it never does.
    EXPECT_TRUE(kthread_queue_delayed_work(w, &c.dwork, 3));
    EXPECT_TRUE(kthread_cancel_delayed_work_sync(&c.dwork));
    for (int i = 0; i < 6; i++) tick();
    kthread_flush_worker(w);
    EXPECT_EQ(c.druns, 1);
    // Delay 0 queues at once.
    EXPECT_TRUE(kthread_queue_delayed_work(w, &c.dwork, 0));
    kthread_flush_work(&c.dwork.work);
    EXPECT_EQ(c.druns, 2);
    kthread_destroy_worker(w);
  }, Time::Manual);
}

}  // namespace

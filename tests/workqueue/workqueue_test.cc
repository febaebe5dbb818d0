// Workqueues on both processors: the system workqueues and their pools, the data word
// through an item's states, the active limit, non-reentrancy, concurrency management
// (one runnable worker per pool while items block, CPU-intensive items), worker names,
// manager growth and idle reaping, delayed work, and the services built on queueing.
#include <gtest/gtest.h>

#include <string>

#include "wq_support.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/slab.h>

namespace {

using namespace wq_test;
using namespace krevo;

class Workqueue : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

TEST_F(Workqueue, SystemWorkqueuesAndPoolsAsStartUpMakesThem) {
  with_workers(env, [] {
    struct Sys {
      workqueue_struct* wq;
      const char* name;
      unsigned flags;
      int max_active;
    };
    const Sys table[] = {
        {system_wq, "events", 0, 256},
        {system_highpri_wq, "events_highpri", WQ_HIGHPRI, 256},
        {system_long_wq, "events_long", 0, 256},
        {system_unbound_wq, "events_unbound", WQ_UNBOUND, 512},
        {system_freezable_wq, "events_freezable", WQ_FREEZABLE, 256},
        {system_power_efficient_wq, "events_power_efficient", WQ_POWER_EFFICIENT, 256},
        // 23 characters and the terminating zero.
        {system_freezable_power_efficient_wq, "events_freezable_power_", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 256},
    };
    workqueue_struct* wq = list_first_entry(&workqueues, workqueue_struct, list);
    for (const Sys& s : table) {
      ASSERT_NE(s.wq, nullptr);
      EXPECT_EQ(wq, s.wq) << s.name;  // in creation order
      EXPECT_STREQ(s.wq->name, s.name);
      EXPECT_EQ(s.wq->flags, s.flags) << s.name;
      EXPECT_EQ(s.wq->saved_max_active, s.max_active) << s.name;
      wq = list_next_entry(wq, list);
    }
    // Pool ids lowest-free from 0: CPU 0 normal, CPU 0 high, CPU 1 normal, CPU 1 high, then
    // the unbound pool of the standard attributes.
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      for (int hi = 0; hi < 2; hi++) {
        worker_pool* pool = cpu_pool(cpu, hi);
        EXPECT_EQ(pool->id, static_cast<int>(2 * cpu) + hi);
        EXPECT_EQ(pool->cpu, static_cast<int>(cpu));
        EXPECT_EQ(pool->attrs->nice, hi ? -20 : 0);
        EXPECT_EQ(cpumask_bits(&pool->attrs->cpumask)[0], 1ul << cpu);
        EXPECT_EQ(pool->flags & POOL_DISASSOCIATED, 0u);
        EXPECT_EQ(pool->nr_workers, 1);
        EXPECT_EQ(per_cpu_pwq(system_wq, cpu)->pool, cpu_pool(cpu));
        EXPECT_EQ(per_cpu_pwq(system_highpri_wq, cpu)->pool, cpu_pool(cpu, true));
      }
    }
    worker_pool* unbound = unbound_pwq_by_node(system_unbound_wq, 0)->pool;
    EXPECT_EQ(unbound->id, 4);
    EXPECT_EQ(unbound->cpu, -1);
    EXPECT_EQ(unbound->node, NUMA_NO_NODE);
    EXPECT_EQ(cpumask_bits(&unbound->attrs->cpumask)[0], 3ul);
    EXPECT_TRUE(unbound->flags & POOL_DISASSOCIATED);  // unbound pools always are
    EXPECT_EQ(system_unbound_wq->dfl_pwq, unbound_pwq_by_node(system_unbound_wq, 0));
    EXPECT_EQ(worker_names(cpu_pool(0)), "kworker/0:0");
    EXPECT_EQ(worker_names(cpu_pool(1, true)), "kworker/1:0H");
    EXPECT_EQ(worker_names(unbound), "kworker/u4:0");
    worker* hw = list_first_entry(&cpu_pool(1, true)->workers, worker, node);
    EXPECT_EQ(task_nice(hw->task), -20);
    run_until([&] { return hw->task->flags & PF_WQ_WORKER; });  // set as it starts
    EXPECT_EQ(kthread_data(hw->task), hw);
  });
}

TEST_F(Workqueue, SystemWorkqueuesRunItemsOnBothProcessors) {
  with_workers(env, [] {
    Probe on0, on1, hi1, unbound;
    EXPECT_TRUE(queue_work_on(0, system_wq, &on0.work));
    EXPECT_TRUE(queue_work_on(1, system_wq, &on1.work));
    EXPECT_TRUE(queue_work_on(1, system_highpri_wq, &hi1.work));
    EXPECT_TRUE(queue_work(system_unbound_wq, &unbound.work));
    run_until([&] { return on0.runs && on1.runs && hi1.runs && unbound.runs; });
    EXPECT_EQ(on0.cpu, 0);
    EXPECT_STREQ(on0.task->comm, "kworker/0:0");
    EXPECT_EQ(on1.cpu, 1);
    EXPECT_STREQ(on1.task->comm, "kworker/1:0");
    EXPECT_EQ(hi1.cpu, 1);
    EXPECT_STREQ(hi1.task->comm, "kworker/1:0H");
    EXPECT_STREQ(unbound.task->comm, "kworker/u4:0");
    // The last idle worker of each pool made another before it started working.
    EXPECT_EQ(worker_names(cpu_pool(1)), "kworker/1:0 kworker/1:1");
    EXPECT_EQ(worker_names(cpu_pool(1, true)), "kworker/1:0H kworker/1:1H");
    EXPECT_EQ(worker_names(unbound_pwq_by_node(system_unbound_wq, 0)->pool), "kworker/u4:0 kworker/u4:1");
    // Idle again: the pool id of the last run, nothing else.
    EXPECT_EQ(on1.work.data.load(), 2ul << WORK_OFFQ_POOL_SHIFT);
    EXPECT_EQ(hi1.work.data.load(), 3ul << WORK_OFFQ_POOL_SHIFT);
    EXPECT_EQ(unbound.work.data.load(), 4ul << WORK_OFFQ_POOL_SHIFT);
  });
}

// The data word of an ordered workqueue's items: queued, held back by the active limit,
// running; a pending item is not queued twice.
TEST_F(Workqueue, DataWordAndActiveLimitOfAnOrderedWorkqueue) {
  with_workers(env, [] {
    workqueue_struct* wq = alloc_ordered_workqueue("ordered", 0);
    ASSERT_NE(wq, nullptr);
    EXPECT_EQ(wq->flags, WQ_UNBOUND | __WQ_ORDERED);
    EXPECT_EQ(wq->saved_max_active, 1);
    EXPECT_TRUE(wq->unbound_attrs->no_numa);
    pool_workqueue* pwq = wq->dfl_pwq;
    EXPECT_EQ(reinterpret_cast<unsigned long>(pwq) % 256, 0u);
    completion gate;
    init_completion(&gate);
    Probe a, b;
    a.gate = &gate;
    EXPECT_EQ(a.work.data.load(), 0xFFFFFFE0ul);  // idle, never run
    EXPECT_TRUE(queue_work(wq, &a.work));
    run_until([&] { return a.running; });
    const unsigned long pool_word = static_cast<unsigned long>(pwq->pool->id) << WORK_OFFQ_POOL_SHIFT;
    EXPECT_EQ(a.work.data.load(), pool_word);  // running: PENDING clear

    EXPECT_FALSE(workqueue_congested(WORK_CPU_UNBOUND, wq));
    EXPECT_TRUE(queue_work(wq, &b.work));
    // Held back: PENDING, DELAYED, PWQ and colour 0 with the pool-workqueue's address.
    EXPECT_EQ(b.work.data.load(), reinterpret_cast<unsigned long>(pwq) | 0x07);
    EXPECT_TRUE(workqueue_congested(WORK_CPU_UNBOUND, wq));
    EXPECT_FALSE(queue_work(wq, &b.work));  // pending: nothing done
    EXPECT_EQ(b.work.data.load(), reinterpret_cast<unsigned long>(pwq) | 0x07);
    EXPECT_EQ(pwq->nr_active, 1);
    EXPECT_EQ(pwq->nr_in_flight[0], 2);

    complete(&gate);
    run_until([&] { return b.runs; });
    EXPECT_EQ(a.runs, 1);
    EXPECT_FALSE(workqueue_congested(WORK_CPU_UNBOUND, wq));
    EXPECT_EQ(b.work.data.load(), pool_word);
    destroy_workqueue(wq);
  });
}

// A running item queued again (even for the other processor) queues on the pool where
// it runs and runs again after the current run, never alongside it.
TEST_F(Workqueue, RunningItemQueuedAgainRunsAfterItOnItsPool) {
  with_workers(env, [] {
    completion gate;
    init_completion(&gate);
    Probe p;
    p.gate = &gate;
    EXPECT_TRUE(queue_work_on(0, system_wq, &p.work));
    run_until([&] { return p.running; });
    EXPECT_TRUE(queue_work_on(1, system_wq, &p.work));
    EXPECT_EQ(get_work_pwq(&p.work), per_cpu_pwq(system_wq, 0));
    EXPECT_FALSE(queue_work_on(1, system_wq, &p.work));
    EXPECT_EQ(work_busy(&p.work), WORK_BUSY_PENDING | WORK_BUSY_RUNNING);
    complete_all(&gate);
    run_until([&] { return p.runs == 2; });
    EXPECT_EQ(p.max_running, 1);
    EXPECT_EQ(p.cpu, 0);
    EXPECT_EQ(work_busy(&p.work), 0u);
  });
}

TEST_F(Workqueue, OneRunnableWorkerPerPoolWhileItemsBlock) {
  with_workers(env, [] {
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      // A first item leaves the pool with a spare idle worker.
      Probe first;
      EXPECT_TRUE(queue_work_on(static_cast<int>(cpu), system_wq, &first.work));
      // The worker that ran it goes idle after the item returns (on CPU 1 while this
      // processor already looks).
      run_until([&] { return first.runs && cpu_pool(cpu)->nr_idle == 2; });
      // Items that do not block run one after another on one worker.
      Probe q[3];
      for (Probe& p : q) EXPECT_TRUE(queue_work_on(static_cast<int>(cpu), system_wq, &p.work));
      run_until([&] { return q[0].runs && q[1].runs && q[2].runs; });
      for (Probe& p : q) {
        EXPECT_EQ(p.task, q[0].task);
        EXPECT_EQ(p.nr_running_seen, 1);
        EXPECT_EQ(p.cpu, static_cast<int>(cpu));
      }
      // An item that blocks hands the processor to another worker, which runs the rest.
      completion gate;
      init_completion(&gate);
      Probe blocker, b, c;
      blocker.gate = &gate;
      EXPECT_TRUE(queue_work_on(static_cast<int>(cpu), system_wq, &blocker.work));
      run_until([&] { return blocker.running; });
      EXPECT_TRUE(queue_work_on(static_cast<int>(cpu), system_wq, &b.work));
      EXPECT_TRUE(queue_work_on(static_cast<int>(cpu), system_wq, &c.work));
      run_until([&] { return b.runs && c.runs; });
      EXPECT_EQ(blocker.running, 1);
      EXPECT_NE(b.task, blocker.task);
      EXPECT_EQ(b.nr_running_seen, 1);
      EXPECT_EQ(c.nr_running_seen, 1);
      complete(&gate);
      // Once the last item has returned (on CPU 1 while this processor looks), no worker
      // of the pool counts as running.
      run_until([&] { return blocker.runs && cpu_pool(cpu)->nr_running.load() == 0; });
    }
  });
}

// A CPU-intensive item leaves concurrency management while it runs: the next item of
// its pool does not wait for it. An ordinary one holds the pool's items back.
TEST_F(Workqueue, CpuIntensiveItemDoesNotHoldBackThePool) {
  with_workers(env, [] {
    workqueue_struct* ci = alloc_workqueue("intensive", WQ_CPU_INTENSIVE, 0);
    ASSERT_NE(ci, nullptr);
    for (workqueue_struct* wq : {ci, system_long_wq}) {
      // The spinner stays runnable, yielding, until b has run. Beside a CPU-intensive
      // spinner b's worker first makes a new idle worker, which as a new task waits
      // for the spinner's fair share to run out: tens of thousands of yields.
      Probe spinner, b;
      spinner.spin_until = &b.runs;
      spinner.spin_limit = wq == ci ? 1000000 : 200;
      EXPECT_TRUE(queue_work_on(0, wq, &spinner.work));
      EXPECT_TRUE(queue_work_on(0, system_wq, &b.work));
      run_until([&] { return spinner.runs && b.runs; });
      if (wq == ci) {
        EXPECT_FALSE(spinner.spun_out);  // b ran meanwhile
        EXPECT_TRUE(spinner.worker_flags & WORKER_CPU_INTENSIVE);
        EXPECT_EQ(b.nr_running_seen, 1);  // b's worker only
      } else {
        EXPECT_TRUE(spinner.spun_out);  // b waited for it
        EXPECT_FALSE(spinner.worker_flags & WORKER_CPU_INTENSIVE);
      }
    }
    destroy_workqueue(ci);
  });
}

// Workers made on demand are numbered lowest-free; surplus idle workers go after 300,000
// idle jiffies, the longest idle first, down to two.
TEST_F(Workqueue, ManagerGrowsThePoolAndIdleWorkersAreReaped) {
  with_workers(env, [] {
    worker_pool* pool = cpu_pool(0);
    completion gate;
    init_completion(&gate);
    Probe a, b;
    a.gate = b.gate = &gate;
    EXPECT_TRUE(queue_work_on(0, system_wq, &a.work));
    EXPECT_TRUE(queue_work_on(0, system_wq, &b.work));
    run_until([&] { return a.running && b.running; });
    EXPECT_EQ(worker_names(pool), "kworker/0:0 kworker/0:1 kworker/0:2");
    EXPECT_EQ(pool->nr_idle, 1);
    EXPECT_FALSE(timer_pending(&pool->idle_timer));
    complete_all(&gate);
    run_until([&] { return a.runs && b.runs && pool->nr_idle == 3; });
    // Three idle, none busy: too many; the timer runs 300,000 jiffies from the moment.
    ASSERT_TRUE(timer_pending(&pool->idle_timer));
    worker* oldest = list_last_entry(&pool->idle_list, worker, entry);
    unsigned long due = oldest->last_active + IDLE_WORKER_TIMEOUT;
    EXPECT_GE(pool->idle_timer.expires, due);
    EXPECT_LE(pool->idle_timer.expires, list_first_entry(&pool->idle_list, worker, entry)->last_active +
                                            IDLE_WORKER_TIMEOUT);
    task_struct* oldest_task = oldest->task;
    get_task_struct(oldest_task);

    // One jiffy early nothing goes; the timer is armed again for the due time.
    jiffies_64 = due - 1;
    idle_worker_timeout(reinterpret_cast<unsigned long>(pool));
    EXPECT_EQ(pool->nr_workers, 3);
    EXPECT_EQ(pool->idle_timer.expires, due);
    // Through the timer wheel: the longest idle worker goes, two stay.
    tick(1);
    while (pool->nr_workers == 3) tick(4096);
    run_until([&] { return oldest_task->exit_state != 0 || (oldest_task->flags & PF_EXITING); });
    EXPECT_EQ(pool->nr_workers, 2);
    EXPECT_EQ(pool->nr_idle, 2);
    EXPECT_STREQ(oldest_task->comm, "kworker/dying");
    put_task_struct(oldest_task);
    // Two idle workers are not too many.
    tick(IDLE_WORKER_TIMEOUT);
    EXPECT_EQ(pool->nr_workers, 2);
  });
}

void count_fn(work_struct* w);
struct Counted {
  delayed_work dwork;
  volatile int runs = 0;
  Counted() { INIT_DELAYED_WORK(&dwork, count_fn); }
};
void count_fn(work_struct* w) { container_of(to_delayed_work(w), Counted, dwork)->runs = container_of(to_delayed_work(w), Counted, dwork)->runs + 1; }

TEST_F(Workqueue, DelayedItemsQueueWhenTheirTimerRunsOut) {
  with_workers(env, [] {
    Counted c;
    // No delay: queued at once, no timer.
    EXPECT_TRUE(queue_delayed_work_on(0, system_wq, &c.dwork, 0));
    EXPECT_FALSE(timer_pending(&c.dwork.timer));
    run_until([&] { return c.runs == 1; });

    EXPECT_TRUE(queue_delayed_work_on(0, system_wq, &c.dwork, 5));
    EXPECT_TRUE(timer_pending(&c.dwork.timer));
    EXPECT_EQ(c.dwork.timer.expires, jiffies + 5);
    EXPECT_FALSE(queue_delayed_work_on(0, system_wq, &c.dwork, 1));  // pending already
    EXPECT_TRUE(delayed_work_pending(&c.dwork));
    for (int i = 0; i < 4; i++) tick();
    EXPECT_EQ(get_work_pwq(&c.dwork.work), nullptr);  // still on its timer
    EXPECT_TRUE(timer_pending(&c.dwork.timer));
    tick_until([&] { return c.runs == 2; });

    // Modified while idle: armed, false; while pending: true, with the new expiry.
    EXPECT_FALSE(mod_delayed_work_on(0, system_wq, &c.dwork, 10));
    EXPECT_TRUE(timer_pending(&c.dwork.timer));
    EXPECT_TRUE(mod_delayed_work_on(0, system_wq, &c.dwork, 3));
    EXPECT_EQ(c.dwork.timer.expires, jiffies + 3);
    tick();
    tick();
    EXPECT_TRUE(timer_pending(&c.dwork.timer));
    tick_until([&] { return c.runs == 3; });
    for (int i = 0; i < 10; i++) tick();
    EXPECT_EQ(c.runs, 3);  // the first expiry went with the change
    EXPECT_FALSE(timer_pending(&c.dwork.timer));
  });
}

struct SelfFreeing {
  work_struct work;
  volatile int* done;
};
void self_free_fn(work_struct* w) {
  auto* s = container_of(w, SelfFreeing, work);
  volatile int* done = s->done;
  kfree(s);
  *done = *done + 1;
}

// The function may free its own item: the worker touches nothing of it afterwards (the
// address sanitizer would see it).
TEST_F(Workqueue, FunctionFreesItsOwnItem) {
  with_workers(env, [] {
    volatile int done = 0;
    for (int i = 0; i < 4; i++) {
      auto* s = static_cast<SelfFreeing*>(kmalloc(sizeof(SelfFreeing), GFP_KERNEL));
      ASSERT_NE(s, nullptr);
      INIT_WORK(&s->work, self_free_fn);
      s->done = &done;
      EXPECT_TRUE(queue_work_on(i % 2, i < 2 ? system_wq : system_unbound_wq, &s->work));
    }
    run_until([&] { return done == 4; });
  });
}

TEST_F(Workqueue, ActiveLimitsAreClampedAndPowerEfficientOnesFollowTheParameter) {
  with_workers(env, [] {
    struct Case {
      unsigned flags;
      int asked, got;
      const char* warning;
    };
    const Case cases[] = {
        {0, 0, 256, nullptr},
        {0, 1000, 512, "workqueue: max_active 1000 requested for limits is out of range, clamping between 1 and 512\n"},
        {0, -1, 1, "workqueue: max_active -1 requested for limits is out of range, clamping between 1 and 512\n"},
        {WQ_UNBOUND, 600, 512,
         "workqueue: max_active 600 requested for limits is out of range, clamping between 1 and 512\n"},
    };
    for (const Case& c : cases) {
      LogCapture log;
      workqueue_struct* wq = alloc_workqueue("limits", c.flags, c.asked);
      ASSERT_NE(wq, nullptr);
      EXPECT_EQ(wq->saved_max_active, c.got) << c.asked;
      pool_workqueue* pwq = c.flags ? wq->dfl_pwq : per_cpu_pwq(wq, 1);
      EXPECT_EQ(pwq->max_active, c.got);
      if (c.warning)
        EXPECT_EQ(log.text(), c.warning);
      else
        EXPECT_EQ(log.text(), "");
      destroy_workqueue(wq);
    }

    // "workqueue.power_efficient" false: like a per-CPU workqueue; true: unbound.
    Probe p;
    EXPECT_TRUE(queue_work_on(1, system_power_efficient_wq, &p.work));
    run_until([&] { return p.runs; });
    EXPECT_EQ(p.cpu, 1);
    EXPECT_EQ(std::string(p.task->comm).rfind("kworker/1:", 0), 0u);
    wq_power_efficient = true;
    workqueue_struct* pe = alloc_workqueue("pe", WQ_POWER_EFFICIENT, 0);
    wq_power_efficient = false;
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->flags, WQ_POWER_EFFICIENT | WQ_UNBOUND);
    EXPECT_TRUE(queue_work_on(1, pe, &p.work));
    run_until([&] { return p.runs == 2; });
    EXPECT_EQ(std::string(p.task->comm).rfind("kworker/u4:", 0), 0u);  // the standard unbound pool
    destroy_workqueue(pe);
  });
}

long cpu_plus(void* arg) { return static_cast<long>(smp_processor_id()) + *static_cast<long*>(arg); }

volatile unsigned each_cpu_mask;
void mark_cpu(work_struct*) { __atomic_fetch_or(&each_cpu_mask, 1u << smp_processor_id(), __ATOMIC_SEQ_CST); }

volatile int ran_in_interrupt;
void note_context(work_struct*) { ran_in_interrupt = in_interrupt() ? 1 : 0; }

TEST_F(Workqueue, WorkOnCpuEachCpuAndProcessContext) {
  with_workers(env, [] {
    long hundred = 100;
    EXPECT_EQ(work_on_cpu(1, cpu_plus, &hundred), 101);
    EXPECT_EQ(work_on_cpu(0, cpu_plus, &hundred), 100);
    each_cpu_mask = 0;
    EXPECT_EQ(schedule_on_each_cpu(mark_cpu), 0);
    EXPECT_EQ(each_cpu_mask, 3u);

    // In process context the function runs at once; from an interrupt, later.
    execute_work ew;
    ran_in_interrupt = -1;
    EXPECT_EQ(execute_in_process_context(note_context, &ew), 0);
    EXPECT_EQ(ran_in_interrupt, 0);
    ran_in_interrupt = -1;
    local_irq_disable();
    irq_enter();
    EXPECT_EQ(execute_in_process_context(note_context, &ew), 1);
    EXPECT_EQ(ran_in_interrupt, -1);
    irq_exit();
    local_irq_enable();
    run_until([&] { return ran_in_interrupt == 0; });
    EXPECT_FALSE(current_is_workqueue_rescuer());
  });
}

}  // namespace

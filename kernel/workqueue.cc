// Deferred work (interim). One queue in first-come order stands for every work queue;
// the processor that drives it (workqueue_run_pending, flush_work) runs the items. An
// item is pending (and on the queue) from queuing until its function starts, both
// changed under the queue's lock; its function may queue it
// again. Each processor records the item it is running so that flushes and cancels can
// wait for it.
#include <krevo/jiffies.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/workqueue.h>

namespace krevo {

struct workqueue_struct {
  spinlock_t lock;
  list_head pending;
  work_struct* running[NR_CPUS];
};

namespace {
workqueue_struct system_queue = {{}, {&system_queue.pending, &system_queue.pending}, {}};
}  // namespace

workqueue_struct* system_wq = &system_queue;

namespace {

// Starts the first pending item on this processor; false when none is pending.
bool run_one(workqueue_struct* wq) {
  unsigned cpu = smp_processor_id();
  work_struct* w;
  {
    SpinLockIrqSave g(wq->lock);
    if (list_empty(&wq->pending)) return false;
    w = container_of(wq->pending.next, work_struct, entry);
    list_del_init(&w->entry);
    WRITE_ONCE(wq->running[cpu], w);
    w->data.fetch_and(~WORK_STRUCT_PENDING, mo::acq_rel);
  }
  w->func(w);
  {
    SpinLockIrqSave g(wq->lock);
    WRITE_ONCE(wq->running[cpu], nullptr);
  }
  return true;
}

bool running_elsewhere(workqueue_struct* wq, work_struct* work) {
  unsigned me = smp_processor_id();
  SpinLockIrqSave g(wq->lock);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu != me && wq->running[cpu] == work) return true;
  return false;
}

}  // namespace

bool queue_work_on(int, workqueue_struct* wq, work_struct* work) {
  SpinLockIrqSave g(wq->lock);
  if (work->data.fetch_or(WORK_STRUCT_PENDING, mo::acq_rel) & WORK_STRUCT_PENDING) return false;
  list_add_tail(&work->entry, &wq->pending);
  return true;
}

unsigned workqueue_run_pending() {
  unsigned n = 0;
  while (run_one(system_wq)) n++;
  return n;
}

void flush_scheduled_work() {
  workqueue_run_pending();
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    if (cpu == smp_processor_id()) continue;
    while (READ_ONCE(system_wq->running[cpu])) cpu_relax();
  }
}

bool flush_work(work_struct* work) {
  workqueue_struct* wq = system_wq;
  bool waited = false;
  // Run what is queued up to and including the item, in order, and wait for a run on
  // another processor, until the item is neither queued (again) nor running.
  for (;;) {
    if (work_pending(work)) {
      if (!run_one(wq)) cpu_relax();  // another processor has just taken it
    } else if (running_elsewhere(wq, work)) {
      cpu_relax();
    } else {
      return waited;
    }
    waited = true;
  }
}

bool cancel_work_sync(work_struct* work) {
  workqueue_struct* wq = system_wq;
  bool was_pending = false;
  {
    SpinLockIrqSave g(wq->lock);
    if (work->data.load(mo::acquire) & WORK_STRUCT_PENDING) {
      list_del_init(&work->entry);
      work->data.fetch_and(~WORK_STRUCT_PENDING, mo::acq_rel);
      was_pending = true;
    }
  }
  while (running_elsewhere(wq, work)) cpu_relax();
  return was_pending;
}

void delayed_work_timer_fn(unsigned long data) {
  auto* dwork = reinterpret_cast<delayed_work*>(data);
  SpinLockIrqSave g(system_wq->lock);
  list_add_tail(&dwork->work.entry, &system_wq->pending);
}

bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  work_struct* work = &dwork->work;
  SpinLockIrqSave g(wq->lock);
  if (work->data.fetch_or(WORK_STRUCT_PENDING, mo::acq_rel) & WORK_STRUCT_PENDING) return false;
  dwork->cpu = cpu;
  if (!delay) {
    list_add_tail(&work->entry, &wq->pending);
  } else {
    (void)mod_timer(&dwork->timer, jiffies + delay);
  }
  return true;
}

bool cancel_delayed_work_sync(delayed_work* dwork) {
  // Synchronously: a timer running elsewhere would queue the item after the cancel.
  bool was_pending = del_timer_sync(&dwork->timer);
  if (was_pending) dwork->work.data.fetch_and(~WORK_STRUCT_PENDING, mo::acq_rel);
  return cancel_work_sync(&dwork->work) || was_pending;
}

}  // namespace krevo

namespace krevo {

// The scheduler's notes on a worker that sleeps or wakes (interim: no worker threads,
// so no pool needs another runnable worker).
task_struct* wq_worker_sleeping(task_struct*) { return nullptr; }
void wq_worker_waking_up(task_struct*, int) {}

}  // namespace krevo

// Deferred work: a work item's function runs once, later, in process context, after
// the item was queued (interim: there are no worker threads yet; queued items run when
// a processor drives the queue with workqueue_run_pending, or when their owner flushes
// them).
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/smp.h>
#include <krevo/timer.h>

namespace krevo {

struct work_struct;
using work_func_t = void (*)(work_struct* work);

struct work_struct {
  Atomic<unsigned long> data{0};  // bit 0: pending
  list_head entry;
  work_func_t func;
};

constexpr unsigned long WORK_STRUCT_PENDING = 1;
// The processor argument meaning "no preference".
constexpr int WORK_CPU_UNBOUND = NR_CPUS;

struct workqueue_struct;
extern workqueue_struct* system_wq;

inline void INIT_WORK(work_struct* work, work_func_t func) {
  work->data.store(0, mo::relaxed);
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}

bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work);
inline bool queue_work(workqueue_struct* wq, work_struct* work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
inline bool schedule_work(work_struct* work) { return queue_work(system_wq, work); }
inline bool work_pending(const work_struct* work) {
  return work->data.load(mo::acquire) & WORK_STRUCT_PENDING;
}

// Waits until the item's last queuing has finished running; true when it had to wait.
bool flush_work(work_struct* work);
// Takes a pending item off its queue and waits for a running instance to finish;
// returns whether it was pending.
bool cancel_work_sync(work_struct* work);
// Runs everything queued so far on every queue.
void flush_scheduled_work();

// A work item queued once its timer has run out: the timer puts it on the queue, where
// it runs when the queue is driven; one queued with no delay is queued at once.
struct delayed_work {
  work_struct work;
  timer_list timer;
  int cpu;
};

void delayed_work_timer_fn(unsigned long data);
inline void INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork));
  dwork->cpu = WORK_CPU_UNBOUND;
}
inline void INIT_DEFERRABLE_WORK(delayed_work* dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork));
  dwork->timer.flags |= TIMER_DEFERRABLE;
  dwork->cpu = WORK_CPU_UNBOUND;
}
inline delayed_work* to_delayed_work(work_struct* work) {
  return container_of(work, delayed_work, work);
}
// Queues the item on cpu after delay jiffies; false when it was pending already.
bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay);
inline bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
// Disarms the timer, takes the item off its queue and waits for a running instance;
// returns whether it was pending.
bool cancel_delayed_work_sync(delayed_work* dwork);

// The interim worker: runs queued items on the calling processor until none is left;
// returns how many ran.
unsigned workqueue_run_pending();

}  // namespace krevo

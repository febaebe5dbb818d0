// Workqueues: worker pools, their workers, and the queueing, running, flushing and
// cancelling of work items.
//
// Whoever sets an item's PENDING bit owns it until it is on a list; the pool-workqueue
// link in its data word is written and cleared only under the pool's lock, so a data
// word naming a pool-workqueue of the pool the reader has locked means the item is queued
// there. A per-CPU pool keeps one runnable worker: the scheduler tells it when its
// counting worker blocks (wq_worker_sleeping, which hands an idle worker back to wake)
// and when a worker is activated (wq_worker_waking_up); a queuer wakes a worker only when
// none runs. Pools grow through the worker that becomes their manager and shrink by
// reaping workers idle for 300 seconds beyond the idle-to-busy ratio.
//
// Lock order: CPU hot-plug read lock, wq_pool_mutex, a workqueue's mutex, a pool's lock
// (interrupts off); a pool's manager_arb before its attach_mutex; wq_mayday_lock inside
// a pool lock or alone. Pools, pool-workqueues and workqueues are freed after RCU-sched
// grace periods, so lookups through a data word run inside RCU-sched read sections.
#include <new>

#include <krevo/cpuhotplug.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/hash.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/percpu.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/wait.h>
#include "asm/irqflags.h"
#include "workqueue_internal.h"

namespace krevo {

bool wq_debug_force_rr_cpu;
bool wq_power_efficient;
bool wq_disable_numa;

workqueue_struct* system_wq;
workqueue_struct* system_highpri_wq;
workqueue_struct* system_long_wq;
workqueue_struct* system_unbound_wq;
workqueue_struct* system_freezable_wq;
workqueue_struct* system_power_efficient_wq;
workqueue_struct* system_freezable_power_efficient_wq;

DEFINE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
idr worker_pool_idr;
LIST_HEAD(workqueues);
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
cpumask wq_unbound_cpumask;
bool wq_online;
bool workqueue_freezing;
hlist_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];
kmem_cache* pwq_cache;

namespace {

// Default attributes of unbound and ordered workqueues: normal, then high priority.
workqueue_attrs* unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs* ordered_wq_attrs[NR_STD_WORKER_POOLS];
DEFINE_PER_CPU(int, wq_rr_cpu_last);
// Cancellers waiting for another canceller of the same item.
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

constexpr int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

#define for_each_cpu_worker_pool(pool, cpu) for (worker_pool & pool : per_cpu(cpu_worker_pools, cpu))
#define for_each_pwq(pwq, wq) list_for_each_entry_rcu(pwq, &(wq)->pwqs, pwqs_node)
#define for_each_pool_worker(worker, pool) list_for_each_entry(worker, &(pool)->workers, node)

// --- The data word -----------------------------------------------------------------------

int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
int get_work_color(work_struct* work) {
  return static_cast<int>((work->data.load(mo::relaxed) >> WORK_STRUCT_COLOR_SHIFT) &
                          ((1ul << WORK_STRUCT_COLOR_BITS) - 1));
}
int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

bool test_and_set_pending(work_struct* work) {
  return work->data.fetch_or(WORK_STRUCT_PENDING, mo::acq_rel) & WORK_STRUCT_PENDING;
}

// The word's flags change only with PENDING owned.
void set_work_data(work_struct* work, unsigned long data, unsigned long flags) {
  WARN_ON_ONCE(!work_pending(work));
  work->data.store(data | flags, mo::relaxed);
}

void set_work_pwq(work_struct* work, pool_workqueue* pwq, unsigned long extra_flags) {
  set_work_data(work, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

void set_work_pool_and_keep_pending(work_struct* work, int pool_id) {
  set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

// The item becomes idle: everything it did before is visible to whoever queues it next.
void set_work_pool_and_clear_pending(work_struct* work, int pool_id) {
  smp_wmb();
  set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
  smp_mb();
}

void clear_work_data(work_struct* work) {
  smp_wmb();
  set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

int get_work_pool_id(work_struct* work) {
  unsigned long data = work->data.load(mo::relaxed);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
  return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

void mark_work_canceling(work_struct* work) {
  unsigned long pool_id = static_cast<unsigned long>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT;
  set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

bool work_is_canceling(work_struct* work) {
  unsigned long data = work->data.load(mo::relaxed);
  return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// --- Concurrency management ----------------------------------------------------------------

bool __need_more_worker(worker_pool* pool) { return !pool->nr_running.load(mo::relaxed); }
bool may_start_working(worker_pool* pool) { return pool->nr_idle; }
bool keep_working(worker_pool* pool) {
  return !list_empty(&pool->worklist) && pool->nr_running.load(mo::relaxed) <= 1;
}

bool too_many_workers(worker_pool* pool) {
  bool managing = mutex_is_locked(&pool->manager_arb);
  int nr_idle = pool->nr_idle + managing;
  int nr_busy = pool->nr_workers - nr_idle;
  return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

worker* first_idle_worker(worker_pool* pool) {
  if (unlikely(list_empty(&pool->idle_list))) return nullptr;
  return list_first_entry(&pool->idle_list, worker, entry);
}

// Flag changes of the current worker, under the pool lock: entering the not-running set
// takes it out of nr_running, leaving it puts it back.
void worker_set_flags(worker* worker, unsigned flags) {
  worker_pool* pool = worker->pool;
  WARN_ON_ONCE(worker->task != current);
  if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) pool->nr_running.fetch_sub(1);
  worker->flags |= flags;
}

void worker_clr_flags(worker* worker, unsigned flags) {
  worker_pool* pool = worker->pool;
  unsigned oflags = worker->flags;
  WARN_ON_ONCE(worker->task != current);
  worker->flags &= ~flags;
  if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
    pool->nr_running.fetch_add(1);
}

// --- Idle workers --------------------------------------------------------------------------

void worker_enter_idle(worker* worker) {
  worker_pool* pool = worker->pool;
  if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
      WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
    return;
  worker->flags |= WORKER_IDLE;
  pool->nr_idle++;
  worker->last_active = jiffies;
  list_add(&worker->entry, &pool->idle_list);
  if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
    (void)mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
               pool->nr_running.load(mo::relaxed));
}

void worker_leave_idle(worker* worker) {
  worker_pool* pool = worker->pool;
  if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE))) return;
  worker_clr_flags(worker, WORKER_IDLE);
  pool->nr_idle--;
  list_del_init(&worker->entry);
}

// --- Pool-workqueues -----------------------------------------------------------------------

void pwq_activate_delayed_work(work_struct* work) {
  pool_workqueue* pwq = get_work_pwq(work);
  if (list_empty(&pwq->pool->worklist)) pwq->pool->watchdog_ts = jiffies;
  move_linked_works(work, &pwq->pool->worklist, nullptr);
  work->data.fetch_and(~WORK_STRUCT_DELAYED, mo::relaxed);
  pwq->nr_active++;
}

void pwq_activate_first_delayed(pool_workqueue* pwq) {
  pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_struct, entry));
}

// Releases the slot of an item of this colour that has run or has been taken off.
void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color) {
  if (color != WORK_NO_COLOR) {
    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
    // The last item of the colour being flushed: tell the first flusher.
    if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
      pwq->flush_color = -1;
      if (pwq->wq->nr_pwqs_to_flush.fetch_sub(1) == 1) complete(&pwq->wq->first_flusher->done);
    }
  }
  put_pwq(pwq);
}

// --- Queueing ------------------------------------------------------------------------------

void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, unsigned long extra_flags) {
  worker_pool* pool = pwq->pool;
  set_work_pwq(work, pwq, extra_flags);
  list_add_tail(&work->entry, head);
  get_pwq(pwq);
  // Seen by a worker that is about to sleep (it tests the list after its own barrier).
  smp_mb();
  if (__need_more_worker(pool)) wake_up_worker(pool);
}

// Queued from one of the workqueue's own work functions.
bool is_chained_work(workqueue_struct* wq) {
  worker* worker = current_wq_worker();
  return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

int wq_select_unbound_cpu(int cpu) {
  static bool printed_dbg_warning;
  if (likely(!wq_debug_force_rr_cpu)) {
    if (cpumask_test_cpu(static_cast<unsigned>(cpu), &wq_unbound_cpumask)) return cpu;
  } else if (!printed_dbg_warning) {
    pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
    printed_dbg_warning = true;
  }
  if (cpumask_empty(&wq_unbound_cpumask)) return cpu;
  int& last = this_cpu_read(wq_rr_cpu_last);
  unsigned new_cpu = cpumask_next_and(last, &wq_unbound_cpumask, cpu_online_mask);
  if (unlikely(new_cpu >= nr_cpu_ids)) {
    new_cpu = cpumask_next_and(-1, &wq_unbound_cpumask, cpu_online_mask);
    if (unlikely(new_cpu >= nr_cpu_ids)) return cpu;
  }
  last = static_cast<int>(new_cpu);
  return static_cast<int>(new_cpu);
}

// Queues an item whose PENDING bit the caller owns; interrupts are off. False when the
// workqueue refuses it: PENDING is given back, so the item stays usable.
bool __queue_work(int cpu, workqueue_struct* wq, work_struct* work) {
  int req_cpu = cpu;
  WARN_ON_ONCE(!irqs_disabled());
  // While draining only chained items come in.
  if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) {
    work->data.fetch_and(~WORK_STRUCT_PENDING, mo::release);
    return false;
  }
  rcu_read_lock_sched();
  pool_workqueue* pwq;
  for (;;) {
    if (req_cpu == WORK_CPU_UNBOUND) cpu = wq_select_unbound_cpu(static_cast<int>(raw_smp_processor_id()));
    if (!(wq->flags & WQ_UNBOUND))
      pwq = per_cpu_pwq(wq, static_cast<unsigned>(cpu));
    else
      pwq = unbound_pwq_by_node(wq, 0);

    // An item that still runs on another pool of this workqueue queues there, so that it
    // never runs concurrently with itself.
    worker_pool* last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
      spin_lock(&last_pool->lock);
      worker* worker = find_worker_executing_work(last_pool, work);
      if (worker && worker->current_pwq->wq == wq) {
        pwq = worker->current_pwq;
      } else {
        spin_unlock(&last_pool->lock);
        spin_lock(&pwq->pool->lock);
      }
    } else {
      spin_lock(&pwq->pool->lock);
    }

    if (likely(pwq->refcnt)) break;
    // An unbound pool-workqueue on its way out after an attribute change: the table
    // names its successor by now.
    if (wq->flags & WQ_UNBOUND) {
      spin_unlock(&pwq->pool->lock);
      cpu_relax();
      continue;
    }
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    break;
  }

  if (WARN_ON(!list_empty(&work->entry))) {
    spin_unlock(&pwq->pool->lock);
    rcu_read_unlock_sched();
    return true;
  }
  pwq->nr_in_flight[pwq->work_color]++;
  unsigned long work_flags = static_cast<unsigned long>(work_color_to_flags(pwq->work_color));
  list_head* worklist;
  if (likely(pwq->nr_active < pwq->max_active)) {
    pwq->nr_active++;
    worklist = &pwq->pool->worklist;
    if (list_empty(worklist)) pwq->pool->watchdog_ts = jiffies;
  } else {
    work_flags |= WORK_STRUCT_DELAYED;
    worklist = &pwq->delayed_works;
  }
  insert_work(pwq, work, worklist, work_flags);
  spin_unlock(&pwq->pool->lock);
  rcu_read_unlock_sched();
  return true;
}

void __queue_delayed_work(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  timer_list* timer = &dwork->timer;
  work_struct* work = &dwork->work;
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != reinterpret_cast<unsigned long>(dwork));
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->entry));
  // No delay: at once, without the timer.
  if (!delay) {
    (void)__queue_work(cpu, wq, &dwork->work);
    return;
  }
  dwork->wq = wq;
  dwork->cpu = cpu;
  timer->expires = jiffies + delay;
  if (unlikely(cpu != WORK_CPU_UNBOUND))
    add_timer_on(timer, static_cast<unsigned>(cpu));
  else
    add_timer(timer);
}

// Owns the item's PENDING bit when it answers 0 (it was idle) or 1 (it was pending and
// is taken off its list or timer), with interrupts off (restore them from *flags).
// -EAGAIN: someone is queueing it meanwhile, try again; -ENOENT: it is being cancelled.
int try_to_grab_pending(work_struct* work, bool is_dwork, unsigned long* flags) {
  local_irq_save(*flags);
  if (is_dwork && likely(del_timer(&to_delayed_work(work)->timer))) return 1;
  if (!test_and_set_pending(work)) return 0;

  rcu_read_lock_sched();
  worker_pool* pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    pool_workqueue* pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
      // Queued here. A delayed item becomes active first, so that the counts stay right.
      if (work->data.load(mo::relaxed) & WORK_STRUCT_DELAYED) pwq_activate_delayed_work(work);
      list_del_init(&work->entry);
      pwq_dec_nr_in_flight(pwq, get_work_color(work));
      set_work_pool_and_keep_pending(work, pool->id);
      spin_unlock(&pool->lock);
      rcu_read_unlock_sched();
      return 1;
    }
    spin_unlock(&pool->lock);
  }
  rcu_read_unlock_sched();
  local_irq_restore(*flags);
  if (work_is_canceling(work)) return -ENOENT;
  cpu_relax();
  return -EAGAIN;
}

// --- Workers -------------------------------------------------------------------------------

void set_task_comm_locked(task_struct* task, const char* name) {
  task_lock(task);
  (void)strscpy(task->comm, name, TASK_COMM_LEN);
  task_unlock(task);
}

// Pool management by the worker holding manager_arb: creates workers while the pool
// needs one, with the mayday timer calling rescuers while creation fails. The pool lock
// is held on entry and exit (dropped meanwhile).
void maybe_create_worker(worker_pool* pool) {
  do {
    spin_unlock_irq(&pool->lock);
    (void)mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
      if (create_worker(pool) || !need_to_create_worker(pool)) break;
      (void)schedule_timeout_interruptible(static_cast<long>(CREATE_COOLDOWN));
      if (!need_to_create_worker(pool)) break;
    }
    (void)del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    // The new worker may already be busy: then check again.
  } while (need_to_create_worker(pool));
}

// True when this worker managed the pool (the pool lock was dropped meanwhile).
bool manage_workers(worker* worker) {
  worker_pool* pool = worker->pool;
  if (!mutex_trylock(&pool->manager_arb)) return false;
  pool->manager = worker;
  maybe_create_worker(pool);
  pool->manager = nullptr;
  mutex_unlock(&pool->manager_arb);
  return true;
}

// The body of every kworker thread.
int worker_thread(void* arg) {
  auto* self = static_cast<worker*>(arg);
  worker_pool* pool = self->pool;
  self->task->flags |= PF_WQ_WORKER;
  for (;;) {
    spin_lock_irq(&pool->lock);
    if (unlikely(self->flags & WORKER_DIE)) {
      spin_unlock_irq(&pool->lock);
      WARN_ON_ONCE(!list_empty(&self->entry));
      self->task->flags &= ~PF_WQ_WORKER;
      set_task_comm_locked(self->task, "kworker/dying");
      ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(self->id));
      worker_detach_from_pool(self, pool);
      kfree(self);
      return 0;
    }
    worker_leave_idle(self);
    for (;;) {
      if (!need_more_worker(pool)) break;
      // The last idle worker makes sure another exists before it starts working.
      if (unlikely(!may_start_working(pool)) && manage_workers(self)) continue;
      WARN_ON_ONCE(!list_empty(&self->scheduled));
      // Counted from here (a new worker and a rebound one start with these).
      worker_clr_flags(self, WORKER_PREP | WORKER_REBOUND);
      do {
        auto* work = list_first_entry(&pool->worklist, work_struct, entry);
        pool->watchdog_ts = jiffies;
        if (likely(!(work->data.load(mo::relaxed) & WORK_STRUCT_LINKED))) {
          process_one_work(self, work);
          if (unlikely(!list_empty(&self->scheduled))) process_scheduled_works(self);
        } else {
          move_linked_works(work, &self->scheduled, nullptr);
          process_scheduled_works(self);
        }
      } while (keep_working(pool));
      worker_set_flags(self, WORKER_PREP);
      break;
    }
    worker_enter_idle(self);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
  }
}

// --- Flushing and cancelling items ---------------------------------------------------------

void check_flush_dependency(workqueue_struct* target_wq, work_struct* target_work) {
  void* target_func = target_work ? reinterpret_cast<void*>(target_work->func) : nullptr;
  if (target_wq->flags & WQ_MEM_RECLAIM) return;
  worker* worker = current_wq_worker();
  WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf",
            current->pid, current->comm, target_wq->name, target_func);
  WARN_ONCE(worker && worker->current_pwq &&
                (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
            "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
            worker->current_pwq->wq->name, reinterpret_cast<void*>(worker->current_func), target_wq->name,
            target_func);
}

// Behind the target when it is queued (the barrier takes over its LINKED bit), else at
// the head of the worker running it. Colour 15: no part in flushing or the active limit.
void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_struct* target, worker* worker) {
  INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
  barr->work.data.fetch_or(WORK_STRUCT_PENDING, mo::relaxed);
  init_completion(&barr->done);
  barr->task = current;
  list_head* head;
  unsigned long linked = 0;
  if (worker) {
    head = worker->scheduled.next;
  } else {
    head = target->entry.next;
    linked = target->data.fetch_or(WORK_STRUCT_LINKED, mo::relaxed) & WORK_STRUCT_LINKED;
  }
  insert_work(pwq, &barr->work, head, static_cast<unsigned long>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

bool start_flush_work(work_struct* work, wq_barrier* barr) {
  local_irq_disable();
  rcu_read_lock_sched();
  worker_pool* pool = get_work_pool(work);
  if (!pool) {
    rcu_read_unlock_sched();
    local_irq_enable();
    return false;
  }
  spin_lock(&pool->lock);
  worker* worker = nullptr;
  pool_workqueue* pwq = get_work_pwq(work);
  bool queued = true;
  if (pwq) {
    // Queued elsewhere by now: what this call waits for has run.
    if (unlikely(pwq->pool != pool)) queued = false;
  } else {
    worker = find_worker_executing_work(pool, work);
    if (!worker) queued = false;
    else pwq = worker->current_pwq;
  }
  if (queued) {
    check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, worker);
  }
  spin_unlock_irq(&pool->lock);
  rcu_read_unlock_sched();
  return queued;
}

struct cwt_wait {
  wait_queue_entry wait;
  work_struct* work;
};

// Wakes only a canceller of the item whose cancel has ended.
int cwt_wakefn(wait_queue_entry* wait, unsigned mode, int sync, void* key) {
  auto* cwait = container_of(wait, cwt_wait, wait);
  if (cwait->work != key) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

bool __cancel_work_timer(work_struct* work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    // Another task cancels it: wait until that one is done with it.
    if (unlikely(ret == -ENOENT)) {
      cwt_wait cwait;
      init_wait_entry(&cwait.wait, 0);
      cwait.wait.func = cwt_wakefn;
      cwait.work = work;
      prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
      if (work_is_canceling(work)) schedule();
      finish_wait(&cancel_waitq, &cwait.wait);
    }
  } while (unlikely(ret < 0));

  // Owned: queuers now see PENDING and back off, other grabbers see CANCELING.
  mark_work_canceling(work);
  local_irq_restore(flags);
  if (wq_online) (void)flush_work(work);
  clear_work_data(work);
  smp_mb();
  if (waitqueue_active(&cancel_waitq)) __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
  return ret;
}

bool __cancel_work(work_struct* work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (unlikely(ret < 0)) return false;
  set_work_pool_and_clear_pending(work, get_work_pool_id(work));
  local_irq_restore(flags);
  return ret;
}

// --- Flushing workqueues -------------------------------------------------------------------

// Marks the pool-workqueues with the flush colour (those that have items of it) and/or
// gives them the new work colour; true when something must be waited for.
bool flush_workqueue_prep_pwqs(workqueue_struct* wq, int flush_color, int work_color) {
  bool wait = false;
  if (flush_color >= 0) {
    WARN_ON_ONCE(wq->nr_pwqs_to_flush.load(mo::relaxed));
    wq->nr_pwqs_to_flush.store(1, mo::relaxed);
  }
  pool_workqueue* pwq;
  for_each_pwq(pwq, wq) {
    worker_pool* pool = pwq->pool;
    SpinLockIrq g(pool->lock);
    if (flush_color >= 0) {
      WARN_ON_ONCE(pwq->flush_color != -1);
      if (pwq->nr_in_flight[flush_color]) {
        pwq->flush_color = flush_color;
        wq->nr_pwqs_to_flush.fetch_add(1);
        wait = true;
      }
    }
    if (work_color >= 0) {
      WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
      pwq->work_color = work_color;
    }
  }
  if (flush_color >= 0 && wq->nr_pwqs_to_flush.fetch_sub(1) == 1) complete(&wq->first_flusher->done);
  return wait;
}

// --- Creation ------------------------------------------------------------------------------

int worker_pool_assign_id(worker_pool* pool) {
  int ret = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
  if (ret >= 0) {
    pool->id = ret;
    return 0;
  }
  return ret;
}

int alloc_and_link_pwqs(workqueue_struct* wq) {
  bool highpri = wq->flags & WQ_HIGHPRI;
  if (!(wq->flags & WQ_UNBOUND)) {
    wq->cpu_pwqs = static_cast<pool_workqueue*>(__alloc_percpu(sizeof(pool_workqueue), PWQ_ALIGN));
    if (!wq->cpu_pwqs) return -ENOMEM;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
      init_pwq(per_cpu_pwq(wq, cpu), wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
      MutexGuard g(wq->mutex);
      link_pwq(per_cpu_pwq(wq, cpu));
    }
    return 0;
  }
  if (wq->flags & __WQ_ORDERED) {
    int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
    // One pool-workqueue, the default one, or the order is lost.
    WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
         "ordering guarantee broken for workqueue %s\n", wq->name);
    return ret;
  }
  return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

// --- CPU hot-plug --------------------------------------------------------------------------

// On the processor going down: its pools' workers stop counting and the pools behave
// like unbound ones until the processor is back.
void unbind_workers(unsigned cpu) {
  for_each_cpu_worker_pool(pool, cpu) {
    {
      MutexGuard g(pool.attach_mutex);
      SpinLockIrq l(pool.lock);
      worker* worker;
      for_each_pool_worker(worker, &pool) worker->flags |= WORKER_UNBOUND;
      pool.flags |= POOL_DISASSOCIATED;
    }
    // Every scheduler note of these workers from now on sees the flag.
    schedule();
    pool.nr_running.store(0, mo::relaxed);
    SpinLockIrq l(pool.lock);
    wake_up_worker(&pool);
  }
}

void wq_unbind_fn(work_struct*) { unbind_workers(smp_processor_id()); }

// The processor's workers go back to it; REBOUND keeps each out of nr_running until it
// next starts processing.
void rebind_workers(worker_pool* pool) {
  worker* worker;
  for_each_pool_worker(worker, pool) WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
  SpinLockIrq g(pool->lock);
  if (!(pool->flags & POOL_DISASSOCIATED)) return;
  pool->flags &= ~POOL_DISASSOCIATED;
  for_each_pool_worker(worker, pool) {
    unsigned worker_flags = worker->flags;
    // An idle worker moves to the processor when it wakes.
    if (worker_flags & WORKER_IDLE) wake_up_process(worker->task);
    WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
    worker_flags |= WORKER_REBOUND;
    worker_flags &= ~WORKER_UNBOUND;
    WRITE_ONCE(worker->flags, worker_flags);
  }
}

void restore_unbound_workers_cpumask(worker_pool* pool, unsigned cpu) {
  static cpumask mask;
  if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask)) return;
  cpumask_and(&mask, &pool->attrs->cpumask, cpu_online_mask);
  worker* worker;
  for_each_pool_worker(worker, pool) WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &mask) < 0);
}

struct work_for_cpu {
  work_struct work;
  long (*fn)(void*);
  void* arg;
  long ret;
};

void work_for_cpu_fn(work_struct* work) {
  auto* wfc = container_of(work, work_for_cpu, work);
  wfc->ret = wfc->fn(wfc->arg);
}

}  // namespace

// --- Lookups -------------------------------------------------------------------------------

void wq_barrier_func(work_struct* work) { complete(&container_of(work, wq_barrier, work)->done); }

pool_workqueue* get_work_pwq(work_struct* work) {
  unsigned long data = work->data.load(mo::relaxed);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK);
  return nullptr;
}

// The pool the item is queued on or last ran on (inside an RCU-sched read section).
worker_pool* get_work_pool(work_struct* work) {
  unsigned long data = work->data.load(mo::relaxed);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
  unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
  if (pool_id == WORK_OFFQ_POOL_NONE) return nullptr;
  return static_cast<worker_pool*>(idr_find(&worker_pool_idr, static_cast<int>(pool_id)));
}

// The worker of the pool running this item with this function (the pool lock held).
worker* find_worker_executing_work(worker_pool* pool, work_struct* work) {
  hlist_head* bucket = &pool->busy_hash[hash_ptr(work, BUSY_WORKER_HASH_ORDER)];
  for (hlist_node* n = bucket->first; n; n = n->next) {
    worker* w = hlist_entry(n, worker, hentry);
    if (w->current_work == work && w->current_func == work->func) return w;
  }
  return nullptr;
}

// Moves the item and the items linked behind it to the tail of head; *nextp gets the
// item after the last one moved (for walkers of the old list).
void move_linked_works(work_struct* work, list_head* head, work_struct** nextp) {
  for (;;) {
    work_struct* n = list_next_entry(work, entry);
    list_move_tail(&work->entry, head);
    if (!(work->data.load(mo::relaxed) & WORK_STRUCT_LINKED)) {
      if (nextp) *nextp = n;
      return;
    }
    work = n;
  }
}

void get_pwq(pool_workqueue* pwq) {
  WARN_ON_ONCE(pwq->refcnt <= 0);
  pwq->refcnt++;
}

// The last reference of an unbound pool-workqueue releases it from process context (the
// release takes mutexes); a per-CPU one never loses its last.
void put_pwq(pool_workqueue* pwq) {
  if (likely(--pwq->refcnt)) return;
  if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND))) return;
  (void)schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue* pwq) {
  if (!pwq) return;
  SpinLockIrq g(pwq->pool->lock);
  put_pwq(pwq);
}

bool need_more_worker(worker_pool* pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
bool need_to_create_worker(worker_pool* pool) { return need_more_worker(pool) && !may_start_working(pool); }

void wake_up_worker(worker_pool* pool) {
  worker* worker = first_idle_worker(pool);
  if (likely(worker)) wake_up_process(worker->task);
}

// --- The scheduler's notes -----------------------------------------------------------------

void wq_worker_waking_up(task_struct* task, int cpu) {
  auto* worker = static_cast<krevo::worker*>(kthread_data(task));
  if (!(worker->flags & WORKER_NOT_RUNNING)) {
    WARN_ON_ONCE(worker->pool->cpu != cpu);
    worker->pool->nr_running.fetch_add(1);
  }
}

// No pool lock: this runs on the pool's processor under its run-queue lock, where nothing
// else changes the idle list of a pool that has a counting worker.
task_struct* wq_worker_sleeping(task_struct* task) {
  auto* worker = static_cast<krevo::worker*>(kthread_data(task));
  if (worker->flags & WORKER_NOT_RUNNING) return nullptr;
  worker_pool* pool = worker->pool;
  if (WARN_ON_ONCE(pool->cpu != static_cast<int>(raw_smp_processor_id()))) return nullptr;
  if (pool->nr_running.fetch_sub(1) == 1 && !list_empty(&pool->worklist)) {
    krevo::worker* to_wakeup = first_idle_worker(pool);
    if (to_wakeup) return to_wakeup->task;
  }
  return nullptr;
}

// --- Workers -------------------------------------------------------------------------------

worker* alloc_worker(int) {
  void* mem = kzalloc(sizeof(worker), GFP_KERNEL);
  if (!mem) return nullptr;
  auto* w = new (mem) worker{};
  w->flags = WORKER_PREP;
  return w;
}

void worker_attach_to_pool(worker* worker, worker_pool* pool) {
  MutexGuard g(pool->attach_mutex);
  (void)set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
  if (pool->flags & POOL_DISASSOCIATED) worker->flags |= WORKER_UNBOUND;
  list_add_tail(&worker->node, &pool->workers);
}

void worker_detach_from_pool(worker* worker, worker_pool* pool) {
  completion* detach_completion = nullptr;
  {
    MutexGuard g(pool->attach_mutex);
    list_del(&worker->node);
    if (list_empty(&pool->workers)) detach_completion = pool->detach_completion;
  }
  worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
  if (detach_completion) complete(detach_completion);
}

worker* create_worker(worker_pool* pool) {
  int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
  if (id < 0) return nullptr;
  worker* w = alloc_worker(pool->node);
  if (!w) {
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
    return nullptr;
  }
  w->pool = pool;
  w->id = id;
  char id_buf[16];
  if (pool->cpu >= 0)
    (void)snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
  else
    (void)snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
  w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
  if (IS_ERR(w->task)) {
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
    kfree(w);
    return nullptr;
  }
  set_user_nice(w->task, pool->attrs->nice);
  kthread_bind_mask(w->task, &pool->attrs->cpumask);
  worker_attach_to_pool(w, pool);
  SpinLockIrq g(pool->lock);
  pool->nr_workers++;
  worker_enter_idle(w);
  wake_up_process(w->task);
  return w;
}

// Tells an idle worker to exit (the pool lock held).
void destroy_worker(worker* worker) {
  worker_pool* pool = worker->pool;
  if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
      WARN_ON(!(worker->flags & WORKER_IDLE)))
    return;
  pool->nr_workers--;
  pool->nr_idle--;
  list_del_init(&worker->entry);
  worker->flags |= WORKER_DIE;
  wake_up_process(worker->task);
}

// Reaps workers idle for IDLE_WORKER_TIMEOUT, longest idle first, while there are too many.
void idle_worker_timeout(unsigned long data) {
  auto* pool = reinterpret_cast<worker_pool*>(data);
  SpinLockIrq g(pool->lock);
  while (too_many_workers(pool)) {
    worker* w = list_last_entry(&pool->idle_list, worker, entry);
    unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      (void)mod_timer(&pool->idle_timer, expires);
      break;
    }
    destroy_worker(w);
  }
}

// Runs one item with the pool lock held on entry and exit (dropped around the call).
void process_one_work(worker* worker, work_struct* work) {
  pool_workqueue* pwq = get_work_pwq(work);
  worker_pool* pool = worker->pool;
  bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && static_cast<int>(raw_smp_processor_id()) != pool->cpu);

  // Another instance still runs here: it runs this one after itself.
  krevo::worker* collision = find_worker_executing_work(pool, work);
  if (unlikely(collision)) {
    move_linked_works(work, &collision->scheduled, nullptr);
    return;
  }

  hlist_add_head(&worker->hentry, &pool->busy_hash[hash_ptr(work, BUSY_WORKER_HASH_ORDER)]);
  worker->current_work = work;
  worker->current_func = work->func;
  worker->current_pwq = pwq;
  int work_color = get_work_color(work);
  list_del_init(&work->entry);
  // A CPU-intensive item does not hold back the pool's next items.
  if (unlikely(cpu_intensive)) worker_set_flags(worker, WORKER_CPU_INTENSIVE);
  // Chains execution for workers that do not count as running.
  if (need_more_worker(pool)) wake_up_worker(pool);
  // Idle from here on: it may be queued again, and its last pool is known.
  set_work_pool_and_clear_pending(work, pool->id);
  spin_unlock_irq(&pool->lock);

  // The function may free the item: only its address is used after the call.
  worker->current_func(work);

  if (unlikely(preempt_count())) {
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
           static_cast<unsigned>(preempt_count()), task_pid_nr(current),
           reinterpret_cast<void*>(worker->current_func));
    dump_stack();
  }
  (void)cond_resched();

  spin_lock_irq(&pool->lock);
  if (unlikely(cpu_intensive)) worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
  hlist_del_init(&worker->hentry);
  worker->current_work = nullptr;
  worker->current_func = nullptr;
  worker->current_pwq = nullptr;
  worker->desc_valid = false;
  pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(worker* worker) {
  while (!list_empty(&worker->scheduled))
    process_one_work(worker, list_first_entry(&worker->scheduled, work_struct, entry));
}

int init_worker_pool(worker_pool* pool) {
  new (pool) worker_pool{};
  pool->flags |= POOL_DISASSOCIATED;
  pool->watchdog_ts = jiffies;
  __setup_timer(&pool->idle_timer, idle_worker_timeout, reinterpret_cast<unsigned long>(pool), TIMER_DEFERRABLE);
  setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));
  mutex_init(&pool->manager_arb);
  mutex_init(&pool->attach_mutex);
  ida_init(&pool->worker_ida);
  pool->refcnt = 1;
  pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
  return pool->attrs ? 0 : -ENOMEM;
}

// --- Pool-workqueues of a workqueue --------------------------------------------------------

void init_pwq(pool_workqueue* pwq, workqueue_struct* wq, worker_pool* pool) {
  BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
  new (pwq) pool_workqueue{};
  pwq->pool = pool;
  pwq->wq = wq;
  pwq->flush_color = -1;
  pwq->refcnt = 1;
  INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// Links it into its workqueue (the workqueue's mutex held), with the current work colour.
void link_pwq(pool_workqueue* pwq) {
  workqueue_struct* wq = pwq->wq;
  if (!list_empty(&pwq->pwqs_node)) return;
  pwq->work_color = wq->work_color;
  pwq_adjust_max_active(pwq);
  list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// The limit follows the workqueue's (0 for a freezable one while the system freezes);
// items held back run once it allows them.
void pwq_adjust_max_active(pool_workqueue* pwq) {
  workqueue_struct* wq = pwq->wq;
  bool freezable = wq->flags & WQ_FREEZABLE;
  if (!freezable && pwq->max_active == wq->saved_max_active) return;
  SpinLockIrqSave g(pwq->pool->lock);
  if (!freezable || !workqueue_freezing) {
    pwq->max_active = wq->saved_max_active;
    while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
    wake_up_worker(pwq->pool);
  } else {
    pwq->max_active = 0;
  }
}

int wq_clamp_max_active(int max_active, unsigned flags, const char* name) {
  int lim = (flags & WQ_UNBOUND) ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;
  if (max_active < 1 || max_active > lim)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, lim);
  return clamp(max_active, 1, lim);
}

void rcu_free_wq(rcu_head* rcu) {
  auto* wq = container_of(rcu, workqueue_struct, rcu);
  if (!(wq->flags & WQ_UNBOUND))
    free_percpu(wq->cpu_pwqs);
  else
    free_workqueue_attrs(wq->unbound_attrs);
  kfree(wq->rescuer);
  kfree(wq);
}

// --- Queueing ------------------------------------------------------------------------------

bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work) {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = !test_and_set_pending(work) && __queue_work(cpu, wq, work);
  local_irq_restore(flags);
  return ret;
}

// The timer soft interrupt, with interrupts off; PENDING is still the item's.
void delayed_work_timer_fn(unsigned long data) {
  auto* dwork = reinterpret_cast<delayed_work*>(data);
  (void)__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = !test_and_set_pending(&dwork->work);
  if (ret) __queue_delayed_work(cpu, wq, dwork, delay);
  local_irq_restore(flags);
  return ret;
}

bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (likely(ret >= 0)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  // -ENOENT (being cancelled) counts as pending; the canceller keeps it.
  return ret;
}

// --- Flushing and cancelling ---------------------------------------------------------------

bool flush_work(work_struct* work) {
  if (WARN_ON(!wq_online)) return false;
  wq_barrier barr;
  if (!start_flush_work(work, &barr)) return false;
  wait_for_completion(&barr.done);
  return true;
}

bool flush_delayed_work(delayed_work* dwork) {
  local_irq_disable();
  if (del_timer_sync(&dwork->timer)) (void)__queue_work(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_enable();
  return flush_work(&dwork->work);
}

bool cancel_work(work_struct* work) { return __cancel_work(work, false); }
bool cancel_delayed_work(delayed_work* dwork) { return __cancel_work(&dwork->work, true); }
bool cancel_work_sync(work_struct* work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work* dwork) { return __cancel_work_timer(&dwork->work, true); }

unsigned work_busy(work_struct* work) {
  unsigned ret = 0;
  if (work_pending(work)) ret |= WORK_BUSY_PENDING;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock_sched();
  worker_pool* pool = get_work_pool(work);
  if (pool) {
    SpinLockGuard g(pool->lock);
    if (find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
  }
  rcu_read_unlock_sched();
  local_irq_restore(flags);
  return ret;
}

// Every item queued before the call has finished when this returns. Flushers of one
// colour wait together; the first flusher hands the colour on when its colour is done.
void flush_workqueue(workqueue_struct* wq) {
  if (WARN_ON(!wq_online)) return;
  wq_flusher this_flusher;
  INIT_LIST_HEAD(&this_flusher.list);
  this_flusher.flush_color = -1;
  init_completion(&this_flusher.done);

  mutex_lock(&wq->mutex);
  int next_color = work_next_color(wq->work_color);
  if (next_color != wq->flush_color) {
    // A colour is free: this flusher waits for the current one.
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
    this_flusher.flush_color = wq->work_color;
    wq->work_color = next_color;
    if (!wq->first_flusher) {
      WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
      wq->first_flusher = &this_flusher;
      if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
        // Nothing of the colour in flight: done.
        wq->flush_color = next_color;
        wq->first_flusher = nullptr;
        mutex_unlock(&wq->mutex);
        return;
      }
    } else {
      WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
      list_add_tail(&this_flusher.list, &wq->flusher_queue);
      (void)flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
  } else {
    // Every colour is taken: wait for one.
    list_add_tail(&this_flusher.list, &wq->flusher_overflow);
  }
  check_flush_dependency(wq, nullptr);
  mutex_unlock(&wq->mutex);

  wait_for_completion(&this_flusher.done);

  // Only the first flusher goes on, to hand the colour on.
  if (READ_ONCE(wq->first_flusher) != &this_flusher) return;
  MutexGuard g(wq->mutex);
  if (wq->first_flusher != &this_flusher) return;
  wq->first_flusher = nullptr;
  WARN_ON_ONCE(!list_empty(&this_flusher.list));
  WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
  for (;;) {
    // Complete the flushers of the colour just flushed.
    wq_flusher *next, *tmp;
    list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
      if (next->flush_color != wq->flush_color) break;
      list_del_init(&next->list);
      complete(&next->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
    wq->flush_color = work_next_color(wq->flush_color);
    // A colour is free again: the flushers in overflow get the current one.
    if (!list_empty(&wq->flusher_overflow)) {
      list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
      wq->work_color = work_next_color(wq->work_color);
      list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
      (void)flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
    if (list_empty(&wq->flusher_queue)) {
      WARN_ON_ONCE(wq->flush_color != wq->work_color);
      break;
    }
    // The next flusher in line becomes the first; it cascades in turn when its colour
    // has items in flight, else its colour is done at once.
    WARN_ON_ONCE(wq->flush_color == wq->work_color);
    next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
    WARN_ON_ONCE(wq->flush_color != next->flush_color);
    list_del_init(&next->list);
    wq->first_flusher = next;
    if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1)) break;
    wq->first_flusher = nullptr;
  }
}

// Flushes until nothing is queued or held back; meanwhile only the workqueue's own items
// may queue more (chained work).
void drain_workqueue(workqueue_struct* wq) {
  {
    MutexGuard g(wq->mutex);
    if (!wq->nr_drainers++) wq->flags |= __WQ_DRAINING;
  }
  for (unsigned flush_cnt = 0;;) {
    flush_workqueue(wq);
    MutexGuard g(wq->mutex);
    bool drained = true;
    pool_workqueue* pwq;
    for_each_pwq(pwq, wq) {
      SpinLockIrq l(pwq->pool->lock);
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
        drained = false;
        break;
      }
    }
    if (drained) {
      if (!--wq->nr_drainers) wq->flags &= ~__WQ_DRAINING;
      return;
    }
    ++flush_cnt;
    if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
      pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
  }
}

// --- Creation and destruction --------------------------------------------------------------

workqueue_struct* __alloc_workqueue_key(const char* fmt, unsigned flags, int max_active, void*,
                                        const char* lock_name, ...) {
  // Power-efficient workqueues are unbound when the parameter says so.
  if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient) flags |= WQ_UNBOUND;
  void* mem = kzalloc(sizeof(workqueue_struct), GFP_KERNEL);
  if (!mem) return nullptr;
  auto* wq = new (mem) workqueue_struct{};
  if (flags & WQ_UNBOUND) {
    wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!wq->unbound_attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, lock_name);
  (void)vsnprintf(wq->name, sizeof(wq->name), fmt, args);
  va_end(args);

  max_active = max_active ? max_active : WQ_DFL_ACTIVE;
  max_active = wq_clamp_max_active(max_active, flags, wq->name);
  wq->flags = flags;
  wq->saved_max_active = max_active;
  mutex_init(&wq->mutex);

  if (alloc_and_link_pwqs(wq) < 0) {
    free_workqueue_attrs(wq->unbound_attrs);
    if (!(flags & WQ_UNBOUND)) free_percpu(wq->cpu_pwqs);
    kfree(wq);
    return nullptr;
  }

  // From here on a failure goes through destroy_workqueue.
  if (flags & WQ_MEM_RECLAIM) {
    worker* rescuer = alloc_worker(NUMA_NO_NODE);
    if (!rescuer) {
      destroy_workqueue(wq);
      return nullptr;
    }
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
    if (IS_ERR(rescuer->task)) {
      kfree(rescuer);
      destroy_workqueue(wq);
      return nullptr;
    }
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
  }
  if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) {
    destroy_workqueue(wq);
    return nullptr;
  }

  // A freezable workqueue made during a freeze gets limit 0 here.
  MutexGuard g(wq_pool_mutex);
  {
    MutexGuard m(wq->mutex);
    pool_workqueue* pwq;
    for_each_pwq(pwq, wq) pwq_adjust_max_active(pwq);
  }
  list_add_tail_rcu(&wq->list, &workqueues);
  return wq;
}

void destroy_workqueue(workqueue_struct* wq) {
  drain_workqueue(wq);
  // Work left (in flight, referenced, active or held back): keep the workqueue.
  bool busy = false;
  {
    MutexGuard g(wq->mutex);
    pool_workqueue* pwq;
    for_each_pwq(pwq, wq) {
      for (int i = 0; i < WORK_NR_COLORS && !busy; i++) busy = WARN_ON(pwq->nr_in_flight[i]);
      busy = busy || WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
             WARN_ON(!list_empty(&pwq->delayed_works));
      if (busy) break;
    }
  }
  if (busy) {
    show_workqueue_state();
    return;
  }
  {
    MutexGuard g(wq_pool_mutex);
    list_del_rcu(&wq->list);
  }
  workqueue_sysfs_unregister(wq);
  if (wq->rescuer) (void)kthread_stop(wq->rescuer->task);

  if (!(wq->flags & WQ_UNBOUND)) {
    call_rcu_sched(&wq->rcu, rcu_free_wq);
    return;
  }
  // The release of the last pool-workqueue frees the workqueue.
  pool_workqueue* pwq = wq->numa_pwq_tbl[0];
  RCU_INIT_POINTER(wq->numa_pwq_tbl[0], static_cast<pool_workqueue*>(nullptr));
  put_pwq_unlocked(pwq);
  pwq = wq->dfl_pwq;
  wq->dfl_pwq = nullptr;
  put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(workqueue_struct* wq, int max_active) {
  if (WARN_ON(wq->flags & __WQ_ORDERED)) return;
  max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
  MutexGuard g(wq->mutex);
  wq->saved_max_active = max_active;
  pool_workqueue* pwq;
  for_each_pwq(pwq, wq) pwq_adjust_max_active(pwq);
}

bool current_is_workqueue_rescuer() {
  worker* worker = current_wq_worker();
  return worker && worker->rescue_wq;
}

bool workqueue_congested(int cpu, workqueue_struct* wq) {
  rcu_read_lock_sched();
  if (cpu == WORK_CPU_UNBOUND) cpu = static_cast<int>(smp_processor_id());
  pool_workqueue* pwq =
      (wq->flags & WQ_UNBOUND) ? unbound_pwq_by_node(wq, 0) : per_cpu_pwq(wq, static_cast<unsigned>(cpu));
  bool ret = !list_empty(&pwq->delayed_works);
  rcu_read_unlock_sched();
  return ret;
}

// --- Other services ------------------------------------------------------------------------

long work_on_cpu(int cpu, long (*fn)(void*), void* arg) {
  work_for_cpu wfc{{}, fn, arg, 0};
  INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
  (void)schedule_work_on(cpu, &wfc.work);
  (void)flush_work(&wfc.work);
  return wfc.ret;
}

int execute_in_process_context(work_func_t fn, execute_work* ew) {
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  (void)schedule_work(&ew->work);
  return 1;
}

int schedule_on_each_cpu(work_func_t func) {
  work_struct* works = alloc_percpu<work_struct>();
  if (!works) return -ENOMEM;
  get_online_cpus();
  unsigned cpu;
  for_each_online_cpu(cpu) {
    work_struct* work = per_cpu_ptr(works, cpu);
    INIT_WORK(work, func);
    (void)schedule_work_on(static_cast<int>(cpu), work);
  }
  for_each_online_cpu(cpu) (void)flush_work(per_cpu_ptr(works, cpu));
  put_online_cpus();
  free_percpu(works);
  return 0;
}

// --- System suspend ------------------------------------------------------------------------

namespace {

// Every pool-workqueue's limit for the freezing state (wq_pool_mutex held).
void adjust_all_max_active() {
  workqueue_struct* wq;
  list_for_each_entry(wq, &workqueues, list) {
    MutexGuard m(wq->mutex);
    pool_workqueue* pwq;
    for_each_pwq(pwq, wq) pwq_adjust_max_active(pwq);
  }
}

}  // namespace

void freeze_workqueues_begin() {
  MutexGuard g(wq_pool_mutex);
  WARN_ON_ONCE(workqueue_freezing);
  workqueue_freezing = true;
  adjust_all_max_active();
}

bool freeze_workqueues_busy() {
  MutexGuard g(wq_pool_mutex);
  WARN_ON_ONCE(!workqueue_freezing);
  bool busy = false;
  workqueue_struct* wq;
  list_for_each_entry(wq, &workqueues, list) {
    if (!(wq->flags & WQ_FREEZABLE)) continue;
    rcu_read_lock_sched();
    pool_workqueue* pwq;
    for_each_pwq(pwq, wq) {
      WARN_ON_ONCE(pwq->nr_active < 0);
      if (pwq->nr_active) {
        busy = true;
        break;
      }
    }
    rcu_read_unlock_sched();
    if (busy) break;
  }
  return busy;
}

void thaw_workqueues() {
  MutexGuard g(wq_pool_mutex);
  if (!workqueue_freezing) return;
  workqueue_freezing = false;
  adjust_all_max_active();
}

// --- CPU hot-plug --------------------------------------------------------------------------
//
// The states exist from workqueue_init_early; until workqueue_init has made the first
// workers (which covers every processor online by then) they have nothing to do.

int workqueue_prepare_cpu(unsigned cpu) {
  if (!wq_online) return 0;
  for_each_cpu_worker_pool(pool, cpu) {
    if (pool.nr_workers) continue;
    if (!create_worker(&pool)) return -ENOMEM;
  }
  return 0;
}

int workqueue_online_cpu(unsigned cpu) {
  if (!wq_online) return 0;
  MutexGuard g(wq_pool_mutex);
  for_each_pool([cpu](worker_pool* pool) {
    MutexGuard a(pool->attach_mutex);
    if (pool->cpu == static_cast<int>(cpu))
      rebind_workers(pool);
    else if (pool->cpu < 0)
      restore_unbound_workers_cpumask(pool, cpu);
  });
  return 0;
}

int workqueue_offline_cpu(unsigned cpu) {
  if (!wq_online) return 0;
  // Called after the processor stopped: no worker of it can run the unbinding.
  if (!cpu_online(cpu)) {
    unbind_workers(cpu);
    return 0;
  }
  work_struct unbind_work;
  INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
  (void)queue_work_on(static_cast<int>(cpu), system_highpri_wq, &unbind_work);
  (void)flush_work(&unbind_work);
  return 0;
}

// --- Start-up ------------------------------------------------------------------------------

// Before interrupts are on: the per-CPU pools, the default attributes and the system
// workqueues. No worker exists yet; items queued now wait on their pools' lists. The
// state starts from nothing, so a board brought up again starts clean.
int workqueue_init_early() {
  INIT_LIST_HEAD(&workqueues);
  idr_init(&worker_pool_idr);
  mutex_init(&wq_pool_mutex);
  spin_lock_init(&wq_mayday_lock);
  for (hlist_head& h : unbound_pool_hash) INIT_HLIST_HEAD(&h);
  wq_online = false;
  workqueue_freezing = false;
  new (&cancel_waitq) wait_queue_head{};
  init_waitqueue_head(&cancel_waitq);
  unsigned cpu;
  for_each_possible_cpu(cpu) per_cpu(wq_rr_cpu_last, cpu) = 0;
  cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);

  pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), PWQ_ALIGN, SLAB_PANIC,
                                nullptr);
  for_each_possible_cpu(cpu) {
    int i = 0;
    for_each_cpu_worker_pool(pool, cpu) {
      BUG_ON(init_worker_pool(&pool));
      pool.cpu = static_cast<int>(cpu);
      cpumask_copy(&pool.attrs->cpumask, cpumask_of(cpu));
      pool.attrs->nice = std_nice[i++];
      pool.node = 0;
      MutexGuard g(wq_pool_mutex);
      BUG_ON(worker_pool_assign_id(&pool));
    }
  }
  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    unbound_std_wq_attrs[i] = attrs;
    // Ordered workqueues keep one pool-workqueue.
    attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    attrs->no_numa = true;
    ordered_wq_attrs[i] = attrs;
  }

  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);

  BUG_ON(cpuhp_setup_state_nocalls(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr));
  BUG_ON(cpuhp_setup_state_nocalls(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu,
                                   workqueue_offline_cpu));
  return 0;
}

// Once kernel threads can be made: the first worker of every pool in use; what was
// queued before now runs.
int workqueue_init() {
  unsigned cpu;
  {
    MutexGuard g(wq_pool_mutex);
    for_each_possible_cpu(cpu) for_each_cpu_worker_pool(pool, cpu) pool.node = 0;
  }
  for_each_online_cpu(cpu) {
    for_each_cpu_worker_pool(pool, cpu) {
      pool.flags &= ~POOL_DISASSOCIATED;
      BUG_ON(!create_worker(&pool));
    }
  }
  for (hlist_head& bucket : unbound_pool_hash)
    for (hlist_node* n = bucket.first; n; n = n->next) BUG_ON(!create_worker(hlist_entry(n, worker_pool, hash_node)));
  wq_online = true;
  return 0;
}

}  // namespace krevo

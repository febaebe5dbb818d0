// Wake-up, placement and migration: try_to_wake_up, the wake lists other processors
// fill, the first wake-up of a new task and changes of the allowed processors.
//
// Lock order: a task's pi_lock, then run-queue locks. A waker reads the task's state,
// then on_rq, then on_cpu; on_cpu is cleared with release order by the processor that
// switched away from the task (finish_task_switch).
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/ratelimit.h>
#include <krevo/rtmutex.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>

#include "asm/irqflags.h"
#include "sched.h"
#include "../workqueue_internal.h"

namespace krevo {

void smp_send_reschedule(int cpu);

namespace {

// A normal wake-up: either sleep state.
constexpr unsigned kWakeNormal = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

void __set_task_cpu(task_struct* p, unsigned cpu) {
  task_thread_info(p)->cpu = cpu;
  p->wake_cpu = static_cast<int>(cpu);
}

// The local wake-up step: preemption check, running, the class's note.
void ttwu_do_wakeup(rq* rq, task_struct* p, int wake_flags) {
  check_preempt_curr(rq, p, wake_flags);
  p->state = TASK_RUNNING;
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  if (rq->idle_stamp) {
    s64 sample = static_cast<s64>(rq->clock - rq->idle_stamp);
    s64 avg = static_cast<s64>(rq->avg_idle);
    avg += (sample - avg) >> 3;
    u64 max = 2 * rq->max_idle_balance_cost;
    rq->avg_idle = static_cast<u64>(avg) > max ? max : static_cast<u64>(avg);
    rq->idle_stamp = 0;
  }
}

void ttwu_do_activate(rq* rq, task_struct* p, int wake_flags) {
  if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
  activate_task(rq, p, ENQUEUE_WAKEUP | ((wake_flags & WF_MIGRATED) ? ENQUEUE_MIGRATED : 0));
  p->on_rq = 1;
  if (p->flags & PF_WQ_WORKER) wq_worker_waking_up(p, cpu_of(rq));
  ttwu_do_wakeup(rq, p, wake_flags);
}

// A task that is still queued (it has not left its processor's queue yet).
bool ttwu_remote(task_struct* p, int wake_flags) {
  rq* rq = __task_rq_lock(p);
  bool done = false;
  if (task_on_rq_queued(p)) {
    update_rq_clock(rq);
    ttwu_do_wakeup(rq, p, wake_flags);
    done = true;
  }
  __task_rq_unlock(rq);
  return done;
}

void ttwu_queue(task_struct* p, int cpu, int wake_flags) {
  rq* rq = cpu_rq(cpu);
  if (sched_feat(TTWU_QUEUE) && !cpus_share_cache(static_cast<int>(smp_processor_id()), cpu)) {
    (void)sched_clock_cpu(cpu);
    p->sched_remote_wakeup = (wake_flags & WF_MIGRATED) ? 1 : 0;
    if (llist_add(&p->wake_entry, &rq->wake_list)) smp_send_reschedule(cpu);
    return;
  }
  spin_lock(&rq->lock);
  ttwu_do_activate(rq, p, wake_flags);
  spin_unlock(&rq->lock);
}

DEFINE_RATELIMIT_STATE(affine_rs, 5 * HZ, 10);

}  // namespace

int select_fallback_rq(int cpu, task_struct* p) {
  unsigned dest;
  for_each_online_cpu(dest) {
    if (cpu_active(dest) && cpumask_test_cpu(dest, &p->cpus_allowed)) return static_cast<int>(dest);
  }
  for (int widened = 0;; widened++) {
    for_each_cpu(dest, &p->cpus_allowed) {
      if (!(p->flags & PF_KTHREAD) && !cpu_active(dest)) continue;
      if (!cpu_online(dest)) continue;
      if (widened && p->mm && __ratelimit(&affine_rs))
        printk_deferred(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
      return static_cast<int>(dest);
    }
    // Widen the mask: to the cpuset's processors, then to every possible one; after that
    // there is nowhere to run.
    BUG_ON(widened > 1);
    if (widened == 0) cpuset_cpus_allowed_fallback(p);
    else do_set_cpus_allowed(p, cpu_possible_mask);
  }
}

namespace {

int select_task_rq(task_struct* p, int cpu, int sd_flags, int wake_flags) {
  if (p->nr_cpus_allowed > 1) cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
  else cpu = static_cast<int>(cpumask_any(&p->cpus_allowed));
  if (unlikely(!cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed) ||
               !cpu_online(static_cast<unsigned>(cpu))))
    cpu = select_fallback_rq(static_cast<int>(task_cpu(p)), p);
  return cpu;
}

}  // namespace

void set_task_cpu(task_struct* p, unsigned new_cpu) {
  if (task_cpu(p) != new_cpu) {
    if (p->sched_class->migrate_task_rq) p->sched_class->migrate_task_rq(p);
    p->se.nr_migrations++;
  }
  __set_task_cpu(p, new_cpu);
}

int try_to_wake_up(task_struct* p, unsigned state, int wake_flags) {
  unsigned long flags;
  smp_mb();
  spin_lock_irqsave(&p->pi_lock, flags);
  if (!(READ_ONCE(p->state) & static_cast<long>(state))) {
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 0;
  }
  if (unlikely(!p->sched_class)) {
    // Not a task of the scheduler's (see __schedule): it polls its condition.
    p->state = TASK_RUNNING;
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
  }
  smp_rmb();
  if (READ_ONCE(p->on_rq) && ttwu_remote(p, wake_flags)) {
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
  }
  smp_rmb();
  while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) cpu_relax();
  p->sched_contributes_to_load = task_contributes_to_load(p) ? 1 : 0;
  p->state = TASK_WAKING;
  int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
  if (task_cpu(p) != static_cast<unsigned>(cpu)) {
    wake_flags |= WF_MIGRATED;
    set_task_cpu(p, static_cast<unsigned>(cpu));
  }
  ttwu_queue(p, cpu, wake_flags);
  spin_unlock_irqrestore(&p->pi_lock, flags);
  return 1;
}

void try_to_wake_up_local(task_struct* p) {
  rq* rq = task_rq(p);
  if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current)) return;
  if (!spin_trylock(&p->pi_lock)) {
    spin_unlock(&rq->lock);
    spin_lock(&p->pi_lock);
    spin_lock(&rq->lock);
  }
  if (p->state & kWakeNormal) {
    if (!task_on_rq_queued(p)) {
      activate_task(rq, p, ENQUEUE_WAKEUP);
      p->on_rq = 1;
      wq_worker_waking_up(p, cpu_of(rq));
    }
    ttwu_do_wakeup(rq, p, 0);
  }
  spin_unlock(&p->pi_lock);
}

int wake_up_process(task_struct* p) { return try_to_wake_up(p, kWakeNormal, 0); }
int wake_up_state(task_struct* p, unsigned state) { return try_to_wake_up(p, state, 0); }

void sched_ttwu_pending() {
  rq* rq = this_rq();
  llist_node* list = llist_del_all(&rq->wake_list);
  if (!list) return;
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  while (list) {
    llist_node* next = list->next;
    task_struct* p = container_of(list, task_struct, wake_entry);
    ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
    list = next;
  }
  spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi() {
  if (llist_empty(&this_rq()->wake_list)) return;
  preempt_count_add(HARDIRQ_OFFSET);
  sched_ttwu_pending();
  preempt_count_sub(HARDIRQ_OFFSET);
}

void wake_up_if_idle(int cpu) {
  rq* rq = cpu_rq(cpu);
  if (READ_ONCE(rq->curr) != rq->idle) return;
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (rq->curr == rq->idle) smp_send_reschedule(cpu);
  spin_unlock_irqrestore(&rq->lock, flags);
}

// --- Deferred wake lists ------------------------------------------------------------------

void wake_q_add(wake_q_head* head, task_struct* task) {
  wake_q_node* node = &task->wake_q;
  wake_q_node* expected = nullptr;
  if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;  // already on a list
  get_task_struct(task);
  *head->lastp = node;
  head->lastp = &node->next;
}

void wake_up_q(wake_q_head* head) {
  wake_q_node* node = head->first;
  while (node != WAKE_Q_TAIL) {
    task_struct* task = container_of(node, task_struct, wake_q);
    BUG_ON(!task);
    node = node->next;
    __atomic_store_n(&task->wake_q.next, static_cast<wake_q_node*>(nullptr), __ATOMIC_SEQ_CST);
    wake_up_process(task);
    put_task_struct(task);
  }
}

// --- New tasks ------------------------------------------------------------------------------

int sched_fork(unsigned long, task_struct* p) {
  p->on_rq = 0;
  p->se.on_rq = 0;
  p->se.exec_start = 0;
  p->se.sum_exec_runtime = 0;
  p->se.prev_sum_exec_runtime = 0;
  p->se.nr_migrations = 0;
  p->se.vruntime = 0;
  RB_CLEAR_NODE(&p->se.run_node);
  INIT_LIST_HEAD(&p->se.group_node);
  RB_CLEAR_NODE(&p->dl.rb_node);
  init_dl_task_timer(&p->dl);
  __dl_clear_params(p);
  INIT_LIST_HEAD(&p->rt.run_list);
  p->rt.timeout = 0;
  p->rt.time_slice = static_cast<unsigned>(sched_rr_timeslice);
  p->rt.on_rq = 0;
  p->wake_entry.next = nullptr;
  p->wake_q.next = nullptr;
  rt_mutex_init_task(p);
  plist_node_init(&p->pushable_tasks, MAX_PRIO);
  RB_CLEAR_NODE(&p->pushable_dl_tasks);

  p->state = TASK_NEW;
  p->prio = current->normal_prio;
  if (unlikely(p->sched_reset_on_fork)) {
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
      p->policy = SCHED_NORMAL;
      p->static_prio = NICE_TO_PRIO(0);
      p->rt_priority = 0;
    } else if (PRIO_TO_NICE(p->static_prio) < 0) {
      p->static_prio = NICE_TO_PRIO(0);
    }
    p->prio = p->normal_prio = p->static_prio;
    set_load_weight(p);
    p->sched_reset_on_fork = 0;
  }
  if (p->prio < 0) return -EAGAIN;
  p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
  init_entity_runnable_average(&p->se);

  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  __set_task_cpu(p, smp_processor_id());
  if (p->sched_class->task_fork) p->sched_class->task_fork(p);
  spin_unlock_irqrestore(&p->pi_lock, flags);

  p->on_cpu = 0;
  task_thread_info(p)->preempt_count = 0;
  return 0;
}

void wake_up_new_task(task_struct* p) {
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  p->state = TASK_RUNNING;
  __set_task_cpu(p, static_cast<unsigned>(select_task_rq(p, static_cast<int>(task_cpu(p)), SD_BALANCE_FORK, 0)));
  rq* rq = __task_rq_lock(p);
  post_init_entity_util_avg(&p->se);
  activate_task(rq, p, 0);
  p->on_rq = 1;
  check_preempt_curr(rq, p, WF_FORK);
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  spin_unlock(&rq->lock);
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

// --- Allowed processors and migration --------------------------------------------------------

void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask) {
  rq* rq = task_rq(p);
  bool queued = task_on_rq_queued(p);
  bool running = rq->curr == p;
  if (queued) p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
  if (running) p->sched_class->put_prev_task(rq, p);
  p->sched_class->set_cpus_allowed(p, new_mask);
  if (queued) p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
  if (running) p->sched_class->set_curr_task(rq);
}

namespace {

rq* move_queued_task(rq* rq, task_struct* p, unsigned new_cpu) {
  p->on_rq = 2;
  deactivate_task(rq, p, 0);
  set_task_cpu(p, new_cpu);
  spin_unlock(&rq->lock);
  rq = cpu_rq(new_cpu);
  spin_lock(&rq->lock);
  BUG_ON(task_cpu(p) != new_cpu);
  activate_task(rq, p, 0);
  p->on_rq = 1;
  check_preempt_curr(rq, p, 0);
  return rq;
}

}  // namespace

rq* __migrate_task(rq* rq, task_struct* p, unsigned dest_cpu) {
  if (!cpu_active(dest_cpu) || !cpumask_test_cpu(dest_cpu, &p->cpus_allowed)) return rq;
  return move_queued_task(rq, p, dest_cpu);
}

namespace {

struct migration_arg {
  task_struct* task;
  unsigned dest_cpu;
};

int migration_cpu_stop(void* data) {
  auto* arg = static_cast<migration_arg*>(data);
  task_struct* p = arg->task;
  rq* rq = this_rq();
  local_irq_disable();
  sched_ttwu_pending();
  spin_lock(&p->pi_lock);
  spin_lock(&rq->lock);
  // The task cannot move while it runs here: the stop task would be running instead.
  if (task_rq(p) == rq && p != current) {
    if (task_on_rq_queued(p)) rq = __migrate_task(rq, p, arg->dest_cpu);
    else p->wake_cpu = static_cast<int>(arg->dest_cpu);
  }
  spin_unlock(&rq->lock);
  spin_unlock(&p->pi_lock);
  local_irq_enable();
  return 0;
}

}  // namespace

int __set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask, bool check) {
  unsigned long flags;
  rq* rq = task_rq_lock(p, &flags);
  const cpumask* valid = (p->flags & PF_KTHREAD) ? cpu_online_mask : cpu_active_mask;
  int ret = 0;
  if (check && (p->flags & PF_NO_SETAFFINITY)) {
    ret = -EINVAL;
  } else if (cpumask_equal(&p->cpus_allowed, new_mask)) {
    ret = 0;
  } else if (!cpumask_intersects(new_mask, valid)) {
    ret = -EINVAL;
  } else {
    do_set_cpus_allowed(p, new_mask);
    if (p->flags & PF_KTHREAD) {
      WARN_ON_ONCE(!cpumask_intersects(new_mask, cpu_active_mask) && p->nr_cpus_allowed != 1);
    }
    if (!cpumask_test_cpu(task_cpu(p), new_mask)) {
      migration_arg arg = {p, cpumask_first_and(valid, new_mask)};
      if (task_running(rq, p) || p->state == TASK_WAKING) {
        unsigned cpu = task_cpu(p);
        task_rq_unlock(rq, p, flags);
        (void)stop_one_cpu(cpu, migration_cpu_stop, &arg);
        return 0;
      }
      if (task_on_rq_queued(p)) rq = move_queued_task(rq, p, arg.dest_cpu);
    }
  }
  task_rq_unlock(rq, p, flags);
  return ret;
}

int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask) {
  return __set_cpus_allowed_ptr(p, new_mask, false);
}

unsigned long wait_task_inactive(task_struct* p, long match_state) {
  if (unlikely(!p->sched_class)) {
    // Not the scheduler's (see __schedule): it is off any processor in the state it shows.
    if (match_state && READ_ONCE(p->state) != match_state) return 0;
    return READ_ONCE(p->nvcsw) | (1ul << 31);
  }
  for (;;) {
    while (task_running(task_rq(p), p)) {
      if (match_state && unlikely(READ_ONCE(p->state) != match_state)) return 0;
      cpu_relax();
    }
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    bool running = task_running(rq, p);
    bool queued = task_on_rq_queued(p);
    unsigned long ncsw = 0;
    if (!match_state || p->state == match_state) ncsw = p->nvcsw | (1ul << 31);
    task_rq_unlock(rq, p, flags);
    if (!ncsw) return 0;
    if (running) continue;
    if (queued) {
      // Until high-resolution time-outs: let the processor it is queued on run it.
      cpu_relax();
      continue;
    }
    return ncsw;
  }
}

}  // namespace krevo

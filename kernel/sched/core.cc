// The scheduler core: run queues, the class chain, the schedule loop and the context
// switch, the tick, and task creation's scheduling state.
//
// The run-queue lock is taken in __schedule by the task that leaves and released in
// finish_task_switch by the task that arrives, on its own stack: no scope guard can hold
// it across the switch, so this file takes and drops it with the named calls.
#include <krevo/bottom_half.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/preempt.h>
#include <krevo/rcupdate.h>
#include <krevo/string.h>
#include <krevo/task.h>

#include "asm/irqflags.h"
#include "asm/mmu_context.h"
#include "asm/processor.h"
#include "sched.h"
#include "../workqueue_internal.h"


namespace krevo {

task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti);

DEFINE_PER_CPU(rq, runqueues);
int scheduler_running;

// --- Run-queue clock and locking ---------------------------------------------------------

void update_rq_clock(rq* rq) {
  if (rq->clock_update_flags & RQCF_ACT_SKIP) return;
  s64 delta = static_cast<s64>(sched_clock_cpu(cpu_of(rq)) - rq->clock);
  if (delta < 0) return;
  rq->clock += static_cast<u64>(delta);
  rq->clock_task += static_cast<u64>(delta);
}

rq* __task_rq_lock(task_struct* p) {
  for (;;) {
    rq* rq = task_rq(p);
    spin_lock(&rq->lock);
    if (rq == task_rq(p) && !task_on_rq_migrating(p)) return rq;
    spin_unlock(&rq->lock);
    while (task_on_rq_migrating(p)) cpu_relax();
  }
}

rq* task_rq_lock(task_struct* p, unsigned long* flags) {
  for (;;) {
    spin_lock_irqsave(&p->pi_lock, *flags);
    rq* rq = task_rq(p);
    spin_lock(&rq->lock);
    if (rq == task_rq(p) && !task_on_rq_migrating(p)) return rq;
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, *flags);
    while (task_on_rq_migrating(p)) cpu_relax();
  }
}

void double_rq_lock(rq* a, rq* b) {
  if (a == b) {
    spin_lock(&a->lock);
    return;
  }
  if (a > b) {
    rq* t = a;
    a = b;
    b = t;
  }
  spin_lock(&a->lock);
  spin_lock(&b->lock);
}

void double_rq_unlock(rq* a, rq* b) {
  spin_unlock(&a->lock);
  if (a != b) spin_unlock(&b->lock);
}

// --- Rescheduling ---------------------------------------------------------------------

// The reschedule interrupt to another processor.
void smp_send_reschedule(int cpu);

void resched_curr(rq* rq) {
  task_struct* curr = rq->curr;
  if (test_tsk_need_resched(curr)) return;
  set_tsk_need_resched(curr);
  if (cpu_of(rq) != static_cast<int>(smp_processor_id())) smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu) {
  rq* rq = cpu_rq(cpu);
  unsigned long flags;
  local_irq_save(flags);
  if (spin_trylock(&rq->lock)) {
    resched_curr(rq);
    spin_unlock(&rq->lock);
  }
  local_irq_restore(flags);
}

void check_preempt_curr(rq* rq, task_struct* p, int flags) {
  const sched_class* cls;
  if (p->sched_class == rq->curr->sched_class) {
    rq->curr->sched_class->check_preempt_curr(rq, p, flags);
  } else {
    for_each_class(cls) {
      if (cls == rq->curr->sched_class) break;
      if (cls == p->sched_class) {
        resched_curr(rq);
        break;
      }
    }
  }
  if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr)) rq_clock_skip_update(rq, true);
}

// --- Queueing -------------------------------------------------------------------------

void activate_task(rq* rq, task_struct* p, int flags) {
  if (task_contributes_to_load(p)) rq->nr_uninterruptible--;
  update_rq_clock(rq);
  p->sched_class->enqueue_task(rq, p, flags);
}

void deactivate_task(rq* rq, task_struct* p, int flags) {
  if (task_contributes_to_load(p)) rq->nr_uninterruptible++;
  update_rq_clock(rq);
  p->sched_class->dequeue_task(rq, p, flags);
}

void set_cpus_allowed_common(task_struct* p, const cpumask* new_mask) {
  cpumask_copy(&p->cpus_allowed, new_mask);
  p->nr_cpus_allowed = static_cast<int>(cpumask_weight(new_mask));
}

void set_load_weight(task_struct* p) {
  load_weight* load = &p->se.load;
  if (p->policy == SCHED_IDLE) {
    load->weight = 3;
    load->inv_weight = 1431655765;
    return;
  }
  int i = p->static_prio - MAX_RT_PRIO;
  load->weight = static_cast<unsigned long>(sched_prio_to_weight[i]);
  load->inv_weight = sched_prio_to_wmult[i];
}

void charge_exec_runtime(rq* rq, task_struct* p) {
  s64 delta = static_cast<s64>(rq->clock_task - p->se.exec_start);
  if (delta > 0) {
    p->se.sum_exec_runtime += static_cast<u64>(delta);
    account_group_exec_runtime(p, static_cast<u64>(delta));
  }
  p->se.exec_start = rq->clock_task;
}

// --- The schedule loop ----------------------------------------------------------------

namespace {

void __schedule_bug(task_struct* prev) {
  pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
  dump_stack();
}

}  // namespace

task_struct* pick_next_task(rq* rq, task_struct* prev) {
  if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running)) {
    task_struct* p = fair_sched_class.pick_next_task(rq, prev);
    if (p != RETRY_TASK) return p ? p : idle_sched_class.pick_next_task(rq, prev);
  }
  for (;;) {
    const sched_class* cls;
    bool retry = false;
    for_each_class(cls) {
      task_struct* p = cls->pick_next_task(rq, prev);
      if (p == RETRY_TASK) {
        retry = true;
        break;
      }
      if (p) return p;
    }
    if (!retry) BUG();  // the idle class always has a task
  }
}

void queue_balance_callback(rq* rq, balance_callback* head, void (*func)(struct rq*)) {
  if (unlikely(head->next)) return;  // queued already
  head->func = func;
  head->next = rq->balance_callback;
  rq->balance_callback = head;
}

void run_balance_callbacks(rq* rq) {
  if (!READ_ONCE(rq->balance_callback)) return;
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  balance_callback* head = rq->balance_callback;
  rq->balance_callback = nullptr;
  while (head) {
    balance_callback* next = head->next;
    void (*func)(struct rq*) = head->func;
    head->next = nullptr;
    func(rq);
    head = next;
  }
  spin_unlock_irqrestore(&rq->lock, flags);
}

// Runs on the task that arrives: ends the switch the previous task began.
rq* finish_task_switch(task_struct* prev) {
  rq* rq = this_rq();
  thread_info* ti = current_thread_info();
  if (WARN_ONCE(ti->preempt_count != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
                current->pid, ti->preempt_count))
    ti->preempt_count = 0;
  mm_struct* mm = rq->prev_mm;
  rq->prev_mm = nullptr;
  long prev_state = prev->state;
  smp_mb();
  __atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);  // from here prev may run elsewhere
  spin_unlock_irq(&rq->lock);
  if (mm) mmdrop(mm);  // the borrowed address space's use
  if (unlikely(prev_state == TASK_DEAD)) {
    if (prev->sched_class->task_dead) prev->sched_class->task_dead(prev);
    put_task_struct(prev);
  }
  return rq;
}

namespace {

rq* context_switch(rq* rq, task_struct* prev, task_struct* next) {
  mm_struct* oldmm = prev->active_mm;
  if (!next->mm) {
    // A kernel thread borrows the address space of the task before it.
    next->active_mm = oldmm;
    if (oldmm) atomic_inc(&oldmm->mm_count);
  } else {
    switch_mm(oldmm, next->mm, next);
  }
  if (!prev->mm) {
    rq->prev_mm = oldmm;
    prev->active_mm = nullptr;
  }
  task_struct* last = resume(prev, next, task_thread_info(next));
  return finish_task_switch(last);
}

}  // namespace

// A task the scheduler has not taken on (no class: the initial task before sched_init,
// the test environment's own tasks) cannot be switched away from: schedule lets pending
// interrupts in and returns, the reschedule request met, so a sleeper polls its condition.
static void schedule_unmanaged() {
  clear_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
  rcu_note_context_switch();
  cpu_relax();
}

__sched void __schedule(bool preempt) {
  if (unlikely(!current->sched_class)) return schedule_unmanaged();
  rq* rq = this_rq();
  task_struct* prev = rq->curr;
  if (unlikely(preempt_count() != 0)) {
    __schedule_bug(prev);
    current_thread_info()->preempt_count = 0;
  }
  local_irq_disable();
  rcu_note_context_switch();
  smp_mb();
  spin_lock(&rq->lock);
  rq->clock_update_flags <<= 1;

  unsigned long* switch_count = &prev->nivcsw;
  if (!preempt && prev->state) {
    if (signal_pending_state(prev->state, prev)) {
      prev->state = TASK_RUNNING;
    } else {
      deactivate_task(rq, prev, DEQUEUE_SLEEP);
      prev->on_rq = 0;
      if (prev->flags & PF_WQ_WORKER) {
        task_struct* to_wakeup = wq_worker_sleeping(prev);
        if (to_wakeup) try_to_wake_up_local(to_wakeup);
      }
    }
    switch_count = &prev->nvcsw;
  }
  if (task_on_rq_queued(prev)) update_rq_clock(rq);

  task_struct* next = pick_next_task(rq, prev);
  clear_tsk_need_resched(prev);
  rq->clock_update_flags = 0;

  if (likely(prev != next)) {
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    next->on_cpu = 1;
    rq = context_switch(rq, prev, next);
  } else {
    spin_unlock_irq(&rq->lock);
  }
  run_balance_callbacks(rq);
}

__sched void schedule() {
  do {
    __schedule(false);
  } while (need_resched());
}

__sched void schedule_preempt_disabled() { schedule(); }

__sched int _cond_resched() {
  if (preempt_count() == 0 && need_resched()) {
    do {
      __schedule(true);
    } while (need_resched());
    return 1;
  }
  return 0;
}

__sched int __cond_resched_lock(spinlock_t* lock) {
  if (preempt_count() == 0 && need_resched()) {
    spin_unlock(lock);
    do {
      __schedule(true);
    } while (need_resched());
    spin_lock(lock);
    return 1;
  }
  return 0;
}

__sched int __cond_resched_softirq() {
  BUG_ON(!in_softirq());
  if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched()) {
    local_bh_enable();
    do {
      __schedule(true);
    } while (need_resched());
    local_bh_disable();
    return 1;
  }
  return 0;
}

__sched void preempt_schedule_irq() {
  BUG_ON(preempt_count() || !irqs_disabled());
  do {
    local_irq_enable();
    __schedule(true);
    local_irq_disable();
  } while (need_resched());
}

__sched void schedule_queued() {
  if (unlikely(!current->sched_class)) return schedule_unmanaged();
  __schedule(true);
  cpu_relax();
}

__sched long io_schedule_timeout(long timeout) {
  task_struct* me = current;
  unsigned old_iowait = me->in_iowait;
  me->in_iowait = 1;
  rq* rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  long ret = schedule_timeout(timeout);
  me->in_iowait = old_iowait;
  atomic_dec(&rq->nr_iowait);
  return ret;
}

void schedule_tail(task_struct* prev) {
  if (unlikely(!current->sched_class)) return;  // switched to without the scheduler
  rq* rq = finish_task_switch(prev);
  run_balance_callbacks(rq);
}

void do_task_dead() {
  task_struct* me = current;
  while (spin_is_locked(&me->pi_lock)) cpu_relax();  // a waker may still hold it
  me->state = TASK_DEAD;
  me->flags |= PF_NOFREEZE;
  __schedule(false);
  BUG();
  for (;;) cpu_relax();
}

__sched void yield() {
  __set_current_state(TASK_RUNNING);
  local_irq_disable();
  rq* rq = this_rq();
  spin_lock(&rq->lock);
  current->sched_class->yield_task(rq);
  spin_unlock(&rq->lock);
  schedule();
}

__sched int yield_to(task_struct* p, bool preempt) {
  unsigned long flags;
  local_irq_save(flags);
  rq* rq = this_rq();
  struct rq* p_rq;
  int yielded = 0;
  for (;;) {
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
      local_irq_restore(flags);
      return -ESRCH;
    }
    double_rq_lock(rq, p_rq);
    if (task_rq(p) == p_rq) break;
    double_rq_unlock(rq, p_rq);
  }
  task_struct* curr = current;
  if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_running(p_rq, p) &&
      p->state == TASK_RUNNING) {
    yielded = curr->sched_class->yield_to_task(rq, p, preempt) ? 1 : 0;
    if (yielded && preempt && rq != p_rq) resched_curr(p_rq);
  }
  double_rq_unlock(rq, p_rq);
  local_irq_restore(flags);
  if (yielded) schedule();
  return yielded;
}

// --- The tick ---------------------------------------------------------------------------

void scheduler_tick() {
  int cpu = static_cast<int>(smp_processor_id());
  rq* rq = cpu_rq(cpu);
  // Wake-ups queued here whose reschedule interrupt went unseen are taken in now.
  if (unlikely(!llist_empty(&rq->wake_list))) sched_ttwu_pending();
  task_struct* curr = rq->curr;
  spin_lock(&rq->lock);
  update_rq_clock(rq);
  curr->sched_class->task_tick(rq, curr, 0);
  cpu_load_update_active(rq);
  calc_global_load_tick(rq);
  spin_unlock(&rq->lock);
  rq->idle_balance = static_cast<unsigned char>(idle_cpu(cpu));
  trigger_load_balance(rq);
}

// --- Queries ----------------------------------------------------------------------------

bool task_curr(const task_struct* p) { return cpu_rq(task_cpu(p))->curr == p; }

int idle_cpu(int cpu) {
  rq* rq = cpu_rq(cpu);
  if (READ_ONCE(rq->curr) != rq->idle) return 0;
  if (READ_ONCE(rq->nr_running)) return 0;
  if (!llist_empty(&rq->wake_list)) return 0;
  return 1;
}

task_struct* idle_task(int cpu) { return cpu_rq(cpu)->idle; }

bool single_task_running() { return this_rq()->nr_running == 1; }

unsigned long nr_running() {
  unsigned long sum = 0;
  unsigned cpu;
  for_each_online_cpu(cpu) sum += READ_ONCE(cpu_rq(cpu)->nr_running);
  return sum;
}

unsigned long long nr_context_switches() {
  unsigned long long sum = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) sum += __atomic_load_n(&cpu_rq(cpu)->nr_switches, __ATOMIC_RELAXED);
  return sum;
}

void kick_process(task_struct* p) {
  unsigned long flags;
  local_irq_save(flags);
  int cpu = static_cast<int>(task_cpu(p));
  if (cpu != static_cast<int>(smp_processor_id()) && task_curr(p)) smp_send_reschedule(cpu);
  local_irq_restore(flags);
}

bool in_sched_functions(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
         addr < reinterpret_cast<unsigned long>(__sched_text_end);
}

void sched_avg_update(rq* rq) {
  constexpr u64 half_period = 500000000;
  while (static_cast<s64>(rq->clock - rq->age_stamp) > static_cast<s64>(half_period)) {
    rq->age_stamp += half_period;
    rq->rt_avg /= 2;
  }
}

// --- The task dump --------------------------------------------------------------------------

char task_state_letter(long state) {
  static const char letters[] = "RSDTtXZxKWPNn";
  unsigned idx = state ? static_cast<unsigned>(__builtin_ctzl(static_cast<unsigned long>(state))) + 1 : 0;
  return idx < sizeof letters - 1 ? letters[idx] : '?';
}

void sched_show_task(task_struct* p) {
  if (!p->stack) return;
  printk(KERN_INFO "%-15.15s %c", p->comm, task_state_letter(p->state));
  if (p->state == TASK_RUNNING) printk(KERN_CONT "  running task    ");
  int ppid = 0;
  if (pid_alive(p) && p->real_parent) ppid = task_pid_nr(rcu_dereference(p->real_parent));
  printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, p->pid, ppid, static_cast<unsigned long>(task_thread_info(p)->flags));
  print_worker_info(KERN_INFO, p);
  show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  rcu_read_lock();
  task_struct *g, *p;
  for_each_process(g) {
    if (!g->signal) {
      if (!state_filter || (static_cast<unsigned long>(g->state) & state_filter)) sched_show_task(g);
      continue;
    }
    for_each_thread(g, p) {
      if (!state_filter || (static_cast<unsigned long>(p->state) & state_filter)) sched_show_task(p);
    }
  }
  rcu_read_unlock();
}

void dump_cpu_task(int cpu) {
  pr_info("Task dump for CPU %d:\n", cpu);
  sched_show_task(cpu_rq(cpu)->curr);
}

// --- Start-up -----------------------------------------------------------------------------

void sched_init() {
  init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
  init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
  BUG_ON(init_rootdomain(&def_root_domain) != 0);
  atomic_set(&def_root_domain.refcount, 1);
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    rq* rq = cpu_rq(cpu);
    memset(rq, 0, sizeof *rq);
    spin_lock_init(&rq->lock);
    rq->calc_load_update = jiffies + LOAD_FREQ;
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
    rq->next_balance = jiffies;
    rq->cpu = static_cast<int>(cpu);
    rq->avg_idle = 2 * sysctl_sched_migration_cost;
    rq->max_idle_balance_cost = sysctl_sched_migration_cost;
    INIT_LIST_HEAD(&rq->cfs_tasks);
    init_llist_head(&rq->wake_list);
    rq_attach_root(rq, &def_root_domain);
    atomic_set(&rq->nr_iowait, 0);
    per_cpu(sd_llc_id, cpu) = static_cast<int>(cpu);
    per_cpu(sd_llc_size, cpu) = 1;
  }
  set_load_weight(&init_task);
  task_struct* me = current;
  me->active_mm = me->mm;
  init_idle(me, static_cast<int>(smp_processor_id()));
  calc_load_init();
  this_rq()->age_stamp = sched_clock_cpu(static_cast<int>(smp_processor_id()));
  init_sched_fair_class();
  init_sched_rt_class();
  init_sched_dl_class();
  update_sysctl();
  scheduler_running = 1;
}

// Takes busiest's lock with this_rq's held, in address order: true when this_rq's lock
// was dropped on the way.
bool double_lock_balance(rq* this_rq, rq* busiest) {
  if (spin_trylock(&busiest->lock)) return false;
  if (busiest < this_rq) {
    spin_unlock(&this_rq->lock);
    spin_lock(&busiest->lock);
    spin_lock(&this_rq->lock);
    return true;
  }
  spin_lock(&busiest->lock);
  return false;
}

void double_unlock_balance(rq*, rq* busiest) { spin_unlock(&busiest->lock); }

}  // namespace krevo

namespace krevo {

// Weights by nice value (-20 first), and 2^32 over each.
const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

int normal_prio(const task_struct* p) {
  if (dl_policy(p->policy)) return MAX_DL_PRIO - 1;
  if (rt_policy(p->policy)) return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
  return p->static_prio;
}

namespace {

int effective_prio(task_struct* p) {
  p->normal_prio = normal_prio(p);
  return p->prio < MAX_RT_PRIO ? p->prio : p->normal_prio;
}

}  // namespace

void set_user_nice(task_struct* p, long nice) {
  if (task_nice(p) == nice || nice < -20 || nice > 19) return;
  unsigned long flags;
  rq* rq = task_rq_lock(p, &flags);
  update_rq_clock(rq);
  if (dl_policy(p->policy) || rt_policy(p->policy)) {
    p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
  } else {
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    if (queued) p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
    if (running) p->sched_class->put_prev_task(rq, p);
    p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
    set_load_weight(p);
    int old_prio = p->prio;
    p->prio = effective_prio(p);
    int delta = p->prio - old_prio;
    if (queued) {
      p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
      if (delta < 0 || (delta > 0 && task_running(rq, p))) resched_curr(rq);
    }
    if (running) p->sched_class->set_curr_task(rq);
  }
  task_rq_unlock(rq, p, flags);
}

}  // namespace krevo

namespace krevo {

// The idle task of an offline processor leaves it (interim: nothing to hand back).
void idle_task_exit() {}

}  // namespace krevo

// The idle loop, the idle class and the stop class.
//
// Each processor's idle task runs the idle loop whenever nothing else is runnable: it
// waits in the processor's wait routine with interrupts disabled around the decision, so
// a reschedule interrupt that arrives after the test ends the wait at once.
#include <krevo/rcupdate.h>
#include <krevo/dump_stack.h>
#include <krevo/printk.h>
#include <krevo/string.h>

#include "asm/idle.h"
#include "asm/irqflags.h"
#include "sched.h"

// The bounds of the section, from the link (C names, as the linker makes them).
extern "C" const char __start_krevo_cpuidle_text[], __stop_krevo_cpuidle_text[];

namespace krevo {

int cpu_idle_force_poll;

// The hot-plug notes (the platform's end of an offline processor's idle loop is
// arch_cpu_idle_dead).
__attribute__((weak)) void cpuhp_online_idle(int) {}
__attribute__((weak)) void cpuhp_report_idle_dead() {}

void arch_cpu_idle_prepare() {}
void arch_cpu_idle_enter() {}
void arch_cpu_idle_exit() {}

void cpu_idle_poll_ctrl(bool enable) {
  if (enable) {
    cpu_idle_force_poll++;
  } else {
    cpu_idle_force_poll--;
    WARN_ON_ONCE(cpu_idle_force_poll < 0);
  }
}

#define __cpuidle __attribute__((section("krevo_cpuidle_text"), noinline))

namespace {

__cpuidle void cpu_idle_poll() {
  rcu_idle_enter();
  local_irq_enable();
  while (!need_resched() && READ_ONCE(cpu_idle_force_poll)) cpu_relax();
  unsigned long flags;
  local_irq_save(flags);
  rcu_idle_exit();
  local_irq_restore(flags);
}

}  // namespace

__cpuidle void default_idle_call() {
  if (need_resched()) {
    local_irq_enable();
    return;
  }
  if (cpu_wait) cpu_wait();  // enables interrupts as part of waiting
  else local_irq_enable();
}

bool cpu_in_idle(unsigned long pc) {
  return pc >= reinterpret_cast<unsigned long>(__start_krevo_cpuidle_text) &&
         pc < reinterpret_cast<unsigned long>(__stop_krevo_cpuidle_text);
}

// Wake-ups queued for this processor end the idle pass too: their reschedule interrupt
// may have been taken already by the time the list was filled.
bool idle_wake_pending() { return !llist_empty(&this_rq()->wake_list); }

void do_idle() {
  while (!need_resched() && !idle_wake_pending()) {
    smp_rmb();
    if (!cpu_online(smp_processor_id())) {
      cpuhp_report_idle_dead();
      arch_cpu_idle_dead();
    }
    local_irq_disable();
    arch_cpu_idle_enter();
    if (READ_ONCE(cpu_idle_force_poll)) {
      cpu_idle_poll();
    } else if (need_resched()) {
      local_irq_enable();
    } else {
      rcu_idle_enter();
      default_idle_call();
      if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
      rcu_idle_exit();
    }
    arch_cpu_idle_exit();
  }
  sched_ttwu_pending();
  schedule_preempt_disabled();
}

void cpu_startup_entry(int state) {
  arch_cpu_idle_prepare();
  cpuhp_online_idle(state);
  for (;;) do_idle();
}

void init_idle(task_struct* idle, int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  unsigned long flags;
  spin_lock_irqsave(&idle->pi_lock, flags);
  spin_lock(&rq->lock);
  idle->se = sched_entity{idle->se.load, {}, {}, 0, 0, 0, 0, 0, 0, {}};
  RB_CLEAR_NODE(&idle->se.run_node);
  INIT_LIST_HEAD(&idle->se.group_node);
  INIT_LIST_HEAD(&idle->rt.run_list);
  idle->rt.time_slice = static_cast<unsigned>(sched_rr_timeslice);
  RB_CLEAR_NODE(&idle->dl.rb_node);
  idle->state = TASK_RUNNING;
  idle->se.exec_start = sched_clock_cpu(cpu);
  idle->flags |= PF_IDLE;
  set_cpus_allowed_common(idle, cpumask_of(static_cast<unsigned>(cpu)));
  task_thread_info(idle)->cpu = static_cast<unsigned>(cpu);
  idle->wake_cpu = cpu;
  rq->curr = rq->idle = idle;
  idle->on_rq = 1;
  idle->on_cpu = 1;
  spin_unlock(&rq->lock);
  spin_unlock_irqrestore(&idle->pi_lock, flags);
  task_thread_info(idle)->preempt_count = 0;
  idle->sched_class = &idle_sched_class;
  snprintf(idle->comm, sizeof idle->comm, "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(task_struct* idle) { idle->sched_class = &idle_sched_class; }

void sched_set_stop_task(int cpu, task_struct* stop) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  task_struct* old_stop = rq->stop;
  if (stop) {
    // FIFO at real-time priority 99 (what user space sees of it), its nice value kept.
    unsigned long flags;
    struct rq* srq = task_rq_lock(stop, &flags);
    stop->policy = SCHED_FIFO;
    stop->rt_priority = MAX_RT_PRIO - 1;
    stop->normal_prio = stop->prio = 0;
    stop->sched_class = &stop_sched_class;
    task_rq_unlock(srq, stop, flags);
  }
  rq->stop = stop;
  if (old_stop) old_stop->sched_class = &rt_sched_class;  // it can exit as a real-time task
}

// --- The idle class -------------------------------------------------------------------

namespace {

void noop_rq_task(rq*, task_struct*) {}
void noop_rq(rq*) {}

void dequeue_task_idle(rq* rq, task_struct*, int) {
  spin_unlock_irq(&rq->lock);
  pr_err("bad: scheduling from the idle thread!\n");
  dump_stack();
  spin_lock_irq(&rq->lock);
}

void check_preempt_curr_idle(rq* rq, task_struct*, int) { resched_curr(rq); }

task_struct* pick_next_task_idle(rq* rq, task_struct* prev) {
  prev->sched_class->put_prev_task(rq, prev);
  return rq->idle;
}

int select_task_rq_current(task_struct* p, int, int, int) { return static_cast<int>(task_cpu(p)); }
void switched_to_never(rq*, task_struct*) { BUG(); }
void prio_changed_never(rq*, task_struct*, int) { BUG(); }
unsigned get_rr_interval_zero(rq*, task_struct*) { return 0; }

// --- The stop class ---------------------------------------------------------------------

void enqueue_task_stop(rq* rq, task_struct*, int) {
  if (rq->nr_running++ == 1 && !rq->rd->overload) rq->rd->overload = true;
}
void dequeue_task_stop(rq* rq, task_struct*, int) { rq->nr_running--; }
void yield_task_stop(rq*) { BUG(); }
void check_preempt_curr_stop(rq*, task_struct*, int) {}

task_struct* pick_next_task_stop(rq* rq, task_struct* prev) {
  task_struct* stop = rq->stop;
  if (!stop || !task_on_rq_queued(stop)) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  stop->se.exec_start = rq->clock_task;
  return stop;
}

void put_prev_task_stop(rq* rq, task_struct* p) { charge_exec_runtime(rq, p); }

void set_curr_task_stop(rq* rq) { rq->stop->se.exec_start = rq->clock_task; }
void tick_nothing(rq*, task_struct*, int) {}

}  // namespace

const sched_class idle_sched_class = {
    nullptr,                  // next
    nullptr,                  // enqueue_task
    dequeue_task_idle,        // dequeue_task
    nullptr,                  // yield_task
    nullptr,                  // yield_to_task
    check_preempt_curr_idle,  // check_preempt_curr
    pick_next_task_idle,      // pick_next_task
    noop_rq_task,             // put_prev_task
    select_task_rq_current,   // select_task_rq
    nullptr,                  // migrate_task_rq
    nullptr,                  // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    nullptr,                  // rq_online
    nullptr,                  // rq_offline
    noop_rq,                  // set_curr_task
    tick_nothing,             // task_tick
    nullptr,                  // task_fork
    nullptr,                  // task_dead
    nullptr,                  // switched_from
    switched_to_never,        // switched_to
    prio_changed_never,       // prio_changed
    get_rr_interval_zero,     // get_rr_interval
    noop_rq,                  // update_curr
};

const sched_class stop_sched_class = {
    &dl_sched_class,          // next
    enqueue_task_stop,        // enqueue_task
    dequeue_task_stop,        // dequeue_task
    yield_task_stop,          // yield_task
    nullptr,                  // yield_to_task
    check_preempt_curr_stop,  // check_preempt_curr
    pick_next_task_stop,      // pick_next_task
    put_prev_task_stop,       // put_prev_task
    select_task_rq_current,   // select_task_rq
    nullptr,                  // migrate_task_rq
    nullptr,                  // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    nullptr,                  // rq_online
    nullptr,                  // rq_offline
    set_curr_task_stop,       // set_curr_task
    tick_nothing,             // task_tick
    nullptr,                  // task_fork
    nullptr,                  // task_dead
    nullptr,                  // switched_from
    switched_to_never,        // switched_to
    prio_changed_never,       // prio_changed
    get_rr_interval_zero,     // get_rr_interval
    noop_rq,                  // update_curr
};

}  // namespace krevo

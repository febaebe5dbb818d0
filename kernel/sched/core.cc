// Scheduling (interim): one task per processor and no switching. A task that waits
// for a condition keeps polling for it: schedule is a quiet point, at which callbacks
// whose grace period is over run, and lets pending interrupts in and returns. Waking a
// task sets it running when its state matches.
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

void schedule() {
  // No other task to run: a reschedule request is met by coming back.
  clear_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
  rcu_process_callbacks();
  cpu_relax();
}

// The first thing a new task does after the switch to it (no run queues to finish the
// switch on yet).
void schedule_tail(task_struct*) {}

int try_to_wake_up(task_struct* p, unsigned state, int) {
  smp_mb();
  long s = READ_ONCE(p->state);
  while (s & static_cast<long>(state)) {
    if (__atomic_compare_exchange_n(const_cast<long*>(&p->state), &s, TASK_RUNNING, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return 1;
  }
  return 0;
}

int wake_up_state(task_struct* p, unsigned state) { return try_to_wake_up(p, state, 0); }

int wake_up_process(task_struct* p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

}  // namespace krevo

namespace krevo {

// A reschedule interrupt (interim: there is nothing to switch to; the interrupt's return
// is the point at which a task would be chosen).
void scheduler_ipi() {}

// The idle task of an offline processor leaves it (interim: nothing to hand back).
void idle_task_exit() {}

}  // namespace krevo

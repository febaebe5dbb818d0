// Scheduling (interim): one task per processor and no switching. A task that waits
// for a condition keeps polling for it: schedule is a quiet point, at which callbacks
// whose grace period is over run, and lets pending interrupts in and returns.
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

int wake_up_process(task_struct* p) {
  long expected = p->state;
  if (expected == TASK_RUNNING) return 0;
  return __atomic_compare_exchange_n(const_cast<long*>(&p->state), &expected, TASK_RUNNING, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

}  // namespace krevo

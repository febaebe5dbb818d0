// Scheduling (interim): one task per processor and no switching. A task that waits
// for a condition keeps polling for it: schedule is a quiet point, at which callbacks
// whose grace period is over run, and lets pending interrupts in and returns.
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

void schedule() {
  rcu_process_callbacks();
  cpu_relax();
}

int wake_up_process(task_struct* p) {
  long expected = p->state;
  if (expected == TASK_RUNNING) return 0;
  return __atomic_compare_exchange_n(const_cast<long*>(&p->state), &expected, TASK_RUNNING, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

}  // namespace krevo

namespace krevo {

// A reschedule interrupt (interim: there is nothing to switch to; the interrupt's return
// is the point at which a task would be chosen).
void scheduler_ipi() {}

// The idle task of an offline processor leaves it (interim: nothing to hand back).
void idle_task_exit() {}

}  // namespace krevo

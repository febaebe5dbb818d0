// Scheduling (interim): one task per processor, so giving the processor up is a wait
// for the task's own wake-up. While it waits the processor passes quiet points, at
// which callbacks whose grace period is over run.
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

void schedule() {
  task_struct* t = current;
  while (READ_ONCE(t->state) != TASK_RUNNING) {
    rcu_process_callbacks();
    cpu_relax();
  }
}

}  // namespace krevo

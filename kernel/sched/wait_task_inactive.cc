// Waiting for a task to leave its processor (interim: no task other than the running
// ones has a processor, so a task in the expected state is off its processor already;
// weak, so that the scheduler's definition takes over).
#include <krevo/sched.h>

namespace krevo {

__attribute__((weak)) unsigned long wait_task_inactive(task_struct* p, long match_state) {
  if (READ_ONCE(p->state) != match_state) return 0;
  return READ_ONCE(p->nvcsw) | (1ul << 31);
}

}  // namespace krevo

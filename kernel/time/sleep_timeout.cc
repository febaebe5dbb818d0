// Timed sleeps (interim: no timer wakes the sleeper). A sleep without limit is an
// ordinary sleep until woken. A sleeper with a limit stays on its run queue and polls,
// letting the other tasks run in between, until a wake-up sets it running or jiffies
// reaches the end of its time.
#include <krevo/jiffies.h>
#include <krevo/sched.h>

namespace krevo {

long schedule_timeout(long timeout) {
  if (timeout < 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    do schedule();
    while (READ_ONCE(current->state) != TASK_RUNNING);
    return timeout;
  }
  unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
  while (READ_ONCE(current->state) != TASK_RUNNING) {
    if (time_after_eq(jiffies, expire)) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule_queued();
  }
  long left = static_cast<long>(expire - jiffies);
  return left < 0 ? 0 : left;
}

}  // namespace krevo

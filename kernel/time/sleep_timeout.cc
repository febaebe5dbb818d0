// Timed sleeps (interim: no timer wakes the sleeper; it sleeps until woken, and the time
// it asked for runs out when jiffies has moved past it).
#include <krevo/jiffies.h>
#include <krevo/sched.h>

namespace krevo {

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
  schedule();
  long left = static_cast<long>(expire - jiffies);
  if (left <= 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  return left;
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }

}  // namespace krevo

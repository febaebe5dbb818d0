// Timed sleeps (interim: no timer wakes the sleeper). The sleeper waits, a poll point at a
// time, until a wake-up sets it running or jiffies reaches the end of its time.
#include <krevo/jiffies.h>
#include <krevo/sched.h>

namespace krevo {

long schedule_timeout(long timeout) {
  if (timeout < 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
  do {
    if (timeout != MAX_SCHEDULE_TIMEOUT && time_after_eq(jiffies, expire)) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
  } while (READ_ONCE(current->state) != TASK_RUNNING);
  if (timeout == MAX_SCHEDULE_TIMEOUT) return timeout;
  long left = static_cast<long>(expire - jiffies);
  return left < 0 ? 0 : left;
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }

}  // namespace krevo

// Completions.
#include <krevo/completion.h>
#include <krevo/errno.h>

namespace krevo {

void complete(completion* x) {
  SpinLockIrqSave g(x->wait.lock);
  x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion* x) {
  SpinLockIrqSave g(x->wait.lock);
  x->done += COMPLETE_ALL_DONE;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

namespace {

// Called with the wait lock held and interrupts off; returns with them so.
__always_inline long do_wait_for_common(completion* x, long (*sleep)(long), long timeout, long state) {
  if (!x->done) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_entry_tail(&x->wait, &wait);
    do {
      if (signal_pending_state(state, current)) {
        timeout = -ERESTARTSYS;
        break;
      }
      __set_current_state(state);
      spin_unlock_irq(&x->wait.lock);
      timeout = sleep(timeout);
      spin_lock_irq(&x->wait.lock);
    } while (!x->done && timeout);
    __remove_wait_queue(&x->wait, &wait);
    if (!x->done) return timeout;
  }
  x->done--;
  // A count that came exactly at the time-out still succeeds.
  return timeout ? timeout : 1;
}

long wait_for_common(completion* x, long (*sleep)(long), long timeout, long state) {
  spin_lock_irq(&x->wait.lock);
  timeout = do_wait_for_common(x, sleep, timeout, state);
  spin_unlock_irq(&x->wait.lock);
  return timeout;
}

long as_timeout(unsigned long t) { return t > MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : static_cast<long>(t); }

}  // namespace

__sched void wait_for_completion(completion* x) {
  wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

__sched void wait_for_completion_io(completion* x) {
  wait_for_common(x, io_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

__sched unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_for_common(x, schedule_timeout, as_timeout(timeout), TASK_UNINTERRUPTIBLE));
}

__sched unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout) {
  return static_cast<unsigned long>(
      wait_for_common(x, io_schedule_timeout, as_timeout(timeout), TASK_UNINTERRUPTIBLE));
}

__sched int wait_for_completion_interruptible(completion* x) {
  long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

__sched int wait_for_completion_killable(completion* x) {
  long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

__sched long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout) {
  return wait_for_common(x, schedule_timeout, as_timeout(timeout), TASK_INTERRUPTIBLE);
}

__sched long wait_for_completion_killable_timeout(completion* x, unsigned long timeout) {
  return wait_for_common(x, schedule_timeout, as_timeout(timeout), TASK_KILLABLE);
}

bool try_wait_for_completion(completion* x) {
  if (!READ_ONCE(x->done)) return false;
  SpinLockIrqSave g(x->wait.lock);
  if (!x->done) return false;
  x->done--;
  return true;
}

bool completion_done(completion* x) {
  if (!READ_ONCE(x->done)) return false;
  smp_rmb();
  spin_unlock_wait(&x->wait.lock);
  return true;
}

}  // namespace krevo

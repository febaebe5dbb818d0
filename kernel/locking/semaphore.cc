// Counting semaphores.
#include <krevo/errno.h>
#include <krevo/semaphore.h>

namespace krevo {

namespace {

struct semaphore_waiter {
  list_head list;
  task_struct* task;
  bool up;
};

// Called with the lock held and interrupts off; returns with them so.
__always_inline int __down_common(semaphore* sem, long state, long timeout) {
  semaphore_waiter waiter;
  list_add_tail(&waiter.list, &sem->wait_list);
  waiter.task = current;
  waiter.up = false;
  for (;;) {
    if (signal_pending_state(state, current)) goto interrupted;
    if (unlikely(timeout <= 0)) goto timed_out;
    __set_current_state(state);
    spin_unlock_irq(&sem->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->lock);
    if (READ_ONCE(waiter.up)) return 0;
  }
timed_out:
  list_del(&waiter.list);
  return -ETIME;
interrupted:
  list_del(&waiter.list);
  return -EINTR;
}

int down_with(semaphore* sem, long state, long timeout) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int ret = 0;
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = __down_common(sem, state, timeout);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

}  // namespace

__sched void down(semaphore* sem) { (void)down_with(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

__sched int down_interruptible(semaphore* sem) {
  return down_with(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__sched int down_killable(semaphore* sem) { return down_with(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

__sched int down_timeout(semaphore* sem, long timeout) {
  return down_with(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(semaphore* sem) {
  SpinLockIrqSave g(sem->lock);
  int count = static_cast<int>(sem->count) - 1;
  if (likely(count >= 0)) sem->count = static_cast<unsigned>(count);
  return count < 0;
}

void up(semaphore* sem) {
  SpinLockIrqSave g(sem->lock);
  if (likely(list_empty(&sem->wait_list))) {
    sem->count++;
    return;
  }
  // The unit goes to the first waiter without passing through the count.
  auto* waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
  list_del(&waiter->list);
  WRITE_ONCE(waiter->up, true);
  wake_up_process(waiter->task);
}

}  // namespace krevo

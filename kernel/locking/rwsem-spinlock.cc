// Read-write semaphores with their whole state under the wait lock.
#include <krevo/errno.h>
#include <krevo/rwsem.h>

namespace krevo {

namespace {

// Grants the readers at the head of the queue, up to the first writer. The caller holds
// the wait lock.
void grant_head_readers(rw_semaphore* sem) {
  s32 woken = 0;
  while (!list_empty(&sem->wait_list)) {
    auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) break;
    task_struct* tsk = waiter->task;
    list_del(&waiter->list);
    smp_mb();
    // From this store on the reader owns its hold and may leave with its waiter record.
    __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
    wake_up_process(tsk);
    woken++;
  }
  sem->count += woken;
}

// Wakes the queue after the semaphore became free: a writer at the head is only woken
// (it takes the lock itself), readers at the head are granted. wakewrite false leaves a
// writer at the head asleep.
void __rwsem_do_wake(rw_semaphore* sem, bool wakewrite) {
  auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
  if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
    if (wakewrite) wake_up_process(waiter->task);
    return;
  }
  grant_head_readers(sem);
}

__always_inline int __down_write_common(rw_semaphore* sem, long state) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  rwsem_waiter waiter;
  waiter.task = current;
  waiter.type = RWSEM_WAITING_FOR_WRITE;
  list_add_tail(&waiter.list, &sem->wait_list);
  int ret = 0;
  for (;;) {
    // A writer that finds the semaphore free takes it, queued first or not.
    if (sem->count == 0) break;
    if (signal_pending_state(state, current)) {
      ret = -EINTR;
      list_del(&waiter.list);
      if (!list_empty(&sem->wait_list) && sem->count >= 0) __rwsem_do_wake(sem, true);
      spin_unlock_irqrestore(&sem->wait_lock, flags);
      return ret;
    }
    set_current_state(state);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    schedule();
    spin_lock_irqsave(&sem->wait_lock, flags);
  }
  sem->count = -1;
  list_del(&waiter.list);
  __set_current_state(TASK_RUNNING);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ret;
}

}  // namespace

void __init_rwsem(rw_semaphore* sem, const char*, lock_class_key*) {
  sem->count = 0;
  spin_lock_init(&sem->wait_lock);
  INIT_LIST_HEAD(&sem->wait_list);
}

__sched void down_read(rw_semaphore* sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->count >= 0 && list_empty(&sem->wait_list)) {
    sem->count++;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return;
  }
  task_struct* tsk = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  rwsem_waiter waiter;
  waiter.task = tsk;
  waiter.type = RWSEM_WAITING_FOR_READ;
  list_add_tail(&waiter.list, &sem->wait_list);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  for (;;) {
    if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) break;
    schedule();
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
}

int down_read_trylock(rw_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  if (sem->count >= 0 && list_empty(&sem->wait_list)) {
    sem->count++;
    return 1;
  }
  return 0;
}

__sched void down_write(rw_semaphore* sem) { (void)__down_write_common(sem, TASK_UNINTERRUPTIBLE); }

__sched int down_write_killable(rw_semaphore* sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rw_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  if (sem->count == 0) {
    sem->count = -1;
    return 1;
  }
  return 0;
}

void up_read(rw_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  // The first waiter of a semaphore that readers held is a writer.
  if (--sem->count == 0 && !list_empty(&sem->wait_list))
    wake_up_process(list_first_entry(&sem->wait_list, rwsem_waiter, list)->task);
}

void up_write(rw_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  sem->count = 0;
  if (!list_empty(&sem->wait_list)) __rwsem_do_wake(sem, true);
}

void downgrade_write(rw_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  sem->count = 1;
  if (!list_empty(&sem->wait_list)) __rwsem_do_wake(sem, false);
}

int rwsem_is_locked(rw_semaphore* sem) {
  unsigned long flags;
  if (!spin_trylock_irqsave(&sem->wait_lock, flags)) return 1;
  int ret = sem->count != 0;
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ret;
}

}  // namespace krevo

// The line-discipline semaphore: a reader/writer lock with timeouts and writer
// preference. An uncontended acquire or release is one atomic addition on the count;
// the wait lock is taken only when the count shows waiters or a conflicting holder.
// Waiting readers are granted together by the waker, which does their accounting.
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/tty_ldisc.h>

namespace krevo {

namespace {

struct ldsem_waiter {
  list_head list;
  task_struct* task;
};

bool cas(ld_semaphore* sem, int& expected, int desired) { return sem->count.compare_exchange(expected, desired); }

// Wait lock held. Every queued reader becomes active and loses its wait bias, unless a
// writer got in first.
void __ldsem_wake_readers(ld_semaphore* sem) {
  int adjust = static_cast<int>(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  int count = sem->count.fetch_add(adjust) + adjust;
  while (count <= 0) {
    if (cas(sem, count, count - adjust)) return;
  }
  list_head* p = sem->read_wait.next;
  while (p != &sem->read_wait) {
    list_head* next = p->next;  // the waiter's record goes with its stack once granted
    auto* waiter = container_of(p, ldsem_waiter, list);
    task_struct* tsk = waiter->task;
    atomic_fence();
    __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
    wake_up_process(tsk);
    put_task_struct(tsk);
    p = next;
  }
  INIT_LIST_HEAD(&sem->read_wait);
  sem->wait_readers = 0;
}

// Wait lock held: the first writer is only woken; it takes the lock itself.
void __ldsem_wake_writer(ld_semaphore* sem) {
  auto* waiter = container_of(sem->write_wait.next, ldsem_waiter, list);
  wake_up_process(waiter->task);
}

void __ldsem_wake(ld_semaphore* sem) {
  if (!list_empty(&sem->write_wait))
    __ldsem_wake_writer(sem);
  else if (!list_empty(&sem->read_wait))
    __ldsem_wake_readers(sem);
}

void ldsem_wake(ld_semaphore* sem) {
  SpinLockIrqSave g(sem->wait_lock);
  __ldsem_wake(sem);
}

int down_read_failed(ld_semaphore* sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
  ldsem_waiter waiter;
  raw_spin_lock_irq(&sem->wait_lock);
  while (true) {
    if (cas(sem, count, count + adjust)) {
      count += adjust;
      break;
    }
    if (count > 0) {
      raw_spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
  }
  list_add_tail(&waiter.list, &sem->read_wait);
  sem->wait_readers++;
  waiter.task = current;
  get_task_struct(current);
  if ((count & LDSEM_ACTIVE_MASK) == 0) __ldsem_wake(sem);
  raw_spin_unlock_irq(&sem->wait_lock);

  while (true) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) break;
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);

  if (__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
    raw_spin_lock_irq(&sem->wait_lock);
    if (waiter.task) {
      sem->count.fetch_add(-LDSEM_WAIT_BIAS);
      list_del(&waiter.list);
      sem->wait_readers--;
      raw_spin_unlock_irq(&sem->wait_lock);
      put_task_struct(waiter.task);
      return 0;
    }
    raw_spin_unlock_irq(&sem->wait_lock);
  }
  return 1;
}

// Wait lock held: one more try for the write hold.
bool writer_trylock(ld_semaphore* sem) {
  int count = sem->count.fetch_add(LDSEM_ACTIVE_BIAS) + LDSEM_ACTIVE_BIAS;
  while (true) {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return true;
    if (cas(sem, count, count - LDSEM_ACTIVE_BIAS)) return false;
  }
}

int down_write_failed(ld_semaphore* sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS;
  ldsem_waiter waiter;
  raw_spin_lock_irq(&sem->wait_lock);
  while (true) {
    if (cas(sem, count, count + adjust)) break;
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      raw_spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
  }
  list_add_tail(&waiter.list, &sem->write_wait);
  waiter.task = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  bool locked = false;
  while (timeout) {
    raw_spin_unlock_irq(&sem->wait_lock);
    timeout = schedule_timeout(timeout);
    raw_spin_lock_irq(&sem->wait_lock);
    set_current_state(TASK_UNINTERRUPTIBLE);
    locked = writer_trylock(sem);
    if (locked) break;
  }
  if (!locked) sem->count.fetch_add(-LDSEM_WAIT_BIAS);
  list_del(&waiter.list);
  raw_spin_unlock_irq(&sem->wait_lock);
  __set_current_state(TASK_RUNNING);
  return locked;
}

}  // namespace

void __init_ldsem(ld_semaphore* sem, const char*) {
  sem->count.store(LDSEM_UNLOCKED);
  sem->wait_readers = 0;
  raw_spin_lock_init(&sem->wait_lock);
  INIT_LIST_HEAD(&sem->read_wait);
  INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(ld_semaphore* sem, long timeout) {
  int count = sem->count.fetch_add(LDSEM_READ_BIAS) + LDSEM_READ_BIAS;
  if (count > 0) return 1;
  return down_read_failed(sem, count, timeout);
}

int ldsem_down_read_trylock(ld_semaphore* sem) {
  int count = sem->count.load();
  while (count >= 0) {
    if (cas(sem, count, count + LDSEM_READ_BIAS)) return 1;
  }
  return 0;
}

int ldsem_down_write(ld_semaphore* sem, long timeout) {
  int count = sem->count.fetch_add(LDSEM_WRITE_BIAS) + LDSEM_WRITE_BIAS;
  if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return 1;
  return down_write_failed(sem, count, timeout);
}

int ldsem_down_write_trylock(ld_semaphore* sem) {
  int count = sem->count.load();
  while ((count & LDSEM_ACTIVE_MASK) == 0) {
    if (cas(sem, count, count + LDSEM_WRITE_BIAS)) return 1;
  }
  return 0;
}

void ldsem_up_read(ld_semaphore* sem) {
  int count = sem->count.fetch_add(-LDSEM_READ_BIAS) - LDSEM_READ_BIAS;
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore* sem) {
  int count = sem->count.fetch_add(-LDSEM_WRITE_BIAS) - LDSEM_WRITE_BIAS;
  if (count < 0) ldsem_wake(sem);
}

}  // namespace krevo

// Counting semaphores: a count of available units and a first-in-first-out list of
// sleepers. A unit released while someone waits goes straight to the first waiter.
#pragma once
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

struct semaphore {
  spinlock_t lock;
  unsigned count;
  list_head wait_list{&wait_list, &wait_list};
};

inline void sema_init(semaphore* sem, unsigned val) {
  spin_lock_init(&sem->lock);
  sem->count = val;
  INIT_LIST_HEAD(&sem->wait_list);
}

void down(semaphore* sem);
// 0, or -4 when a signal (a kill signal, for the killable form) ended the wait.
[[nodiscard]] int down_interruptible(semaphore* sem);
[[nodiscard]] int down_killable(semaphore* sem);
// 0, or -62 when no unit came within timeout jiffies.
[[nodiscard]] int down_timeout(semaphore* sem, long timeout);
// 0 when a unit was taken, 1 when none was free (the opposite sense of other trylocks).
[[nodiscard]] int down_trylock(semaphore* sem);
void up(semaphore* sem);

}  // namespace krevo

// Sleeping mutual exclusion (interim): the owner is the task holding the mutex; a
// contender retries until the owner lets go.
#include <krevo/kernel.h>
#include <krevo/mutex.h>
#include <krevo/spinlock.h>

namespace krevo {

void __mutex_init(mutex* lock, const char* name, lock_class_key*) {
  lock->owner.store(nullptr, mo::relaxed);
  lock->name = name;
}

int mutex_trylock(mutex* lock) {
  task_struct* expected = nullptr;
  return lock->owner.compare_exchange(expected, current, mo::acquire) ? 1 : 0;
}

void mutex_lock(mutex* lock) {
  while (!mutex_trylock(lock)) {
    // Taking a mutex the task already holds would wait for ever.
    BUG_ON(lock->owner.load(mo::relaxed) == current);
    cpu_relax();
  }
}

void mutex_unlock(mutex* lock) {
  WARN_ON_ONCE(lock->owner.load(mo::relaxed) != current);
  lock->owner.store(nullptr, mo::release);
}

}  // namespace krevo

// Sleeping mutual exclusion (interim: a waiter spins, giving the processor up between
// tries, instead of sleeping on a queue).
#pragma once
#include <krevo/atomic.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/wait.h>

namespace krevo {

struct mutex {
  Atomic<task_struct*> owner{nullptr};
  const char* name = nullptr;
};

void __mutex_init(mutex* lock, const char* name, lock_class_key* key);
inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }
void mutex_lock(mutex* lock);
int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
inline bool mutex_is_locked(mutex* lock) { return lock->owner.load(mo::relaxed) != nullptr; }

#define DEFINE_MUTEX(name) ::krevo::mutex name

struct mutex_kind {
  using lock_type = mutex;
  using state_type = no_lock_state;
  static void lock(mutex& m, state_type&) { mutex_lock(&m); }
  static void unlock(mutex& m, state_type&) { mutex_unlock(&m); }
};
using MutexGuard = LockGuard<mutex_kind>;

}  // namespace krevo

// Sleeping mutual exclusion (interim: a waiter spins, giving the processor up between
// tries, instead of sleeping on a queue).
#pragma once
#include <krevo/atomic.h>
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

class MutexGuard {
 public:
  explicit MutexGuard(mutex& m) : m_(m) { mutex_lock(&m_); }
  ~MutexGuard() { mutex_unlock(&m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
 private:
  mutex& m_;
};

}  // namespace krevo

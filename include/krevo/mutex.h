// Sleeping mutual exclusion. The owner word holds the owning task (bits 2-31) and two
// flags: waiters (bit 0: someone sleeps on the list) and hand-off (bit 1: the first
// waiter asks for the lock to be handed straight to it). Uncontended lock and unlock are
// one compare-and-swap each; a contender queues at the tail and sleeps.
//
// Wait/wound mutexes add an acquire context with a stamp: an acquirer that holds locks of
// the class and meets a lock held by an older context backs off with -45.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex_types.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x01, MUTEX_FLAG_HANDOFF = 0x02, MUTEX_FLAGS = 0x03;

struct mutex_waiter {
  list_head list;
  task_struct* task;
};

inline task_struct* __mutex_owner(mutex* lock) {
  return reinterpret_cast<task_struct*>(lock->owner.load(mo::relaxed) & ~MUTEX_FLAGS);
}

void __mutex_init(mutex* lock, const char* name, lock_class_key* key);
inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }
void mutex_lock(mutex* lock);
// 0, or -4 when a signal (a kill signal, for the killable form) ended the wait.
[[nodiscard]] int mutex_lock_interruptible(mutex* lock);
[[nodiscard]] int mutex_lock_killable(mutex* lock);
[[nodiscard]] int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
inline bool mutex_is_locked(mutex* lock) { return __mutex_owner(lock) != nullptr; }
// Decrements cnt; 1 with the lock held when it reached 0, else 0 without it.
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);

#define DEFINE_MUTEX(name) ::krevo::mutex name

struct ww_acquire_ctx {
  task_struct* task;
  unsigned stamp;     // larger is younger, compared wrap-safe
  unsigned acquired;  // locks of the class held through this context
};

struct ww_mutex {
  mutex base;
  ww_acquire_ctx* ctx = nullptr;
};

// 0, -149 when ctx already holds the lock, -45 when ctx must back off (and, for the
// interruptible form, -4 on a signal).
[[nodiscard]] int __ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx);
[[nodiscard]] int __ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx);
void ww_mutex_unlock(ww_mutex* lock);

struct mutex_kind {
  using lock_type = mutex;
  using state_type = no_lock_state;
  static void lock(mutex& m, state_type&) { mutex_lock(&m); }
  static void unlock(mutex& m, state_type&) { mutex_unlock(&m); }
};
using MutexGuard = LockGuard<mutex_kind>;

}  // namespace krevo

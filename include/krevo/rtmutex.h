// Priority-inheritance mutexes. The owner word holds the owning task with bit 0 as the
// has-waiters bit: 0 free, 1 free with waiters queued (between an unlock and the woken
// waiter's take). Waiters are kept in a tree by priority, deadline, then arrival; while a
// more urgent task waits, the owner runs at its priority, and the boost travels along the
// chain of locks the owner itself waits for.
#pragma once
#include <krevo/atomic.h>
#include <krevo/hrtimer_types.h>
#include <krevo/rbtree.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex {
  spinlock_t wait_lock{};
  rb_root waiters{};
  rb_node* waiters_leftmost = nullptr;  // the top waiter's tree entry
  Atomic<unsigned long> owner{0};
};

struct rt_mutex_waiter {
  rb_node tree_entry;     // in the lock's tree
  rb_node pi_tree_entry;  // in the owner's tree while the top waiter; cleared otherwise
  task_struct* task;
  rt_mutex* lock;
  int prio;  // the task's effective priority when queued or last requeued
};

// Chain-walk modes: follow only while a priority changes, or the whole chain.
enum rtmutex_chainwalk { RT_MUTEX_MIN_CHAINWALK, RT_MUTEX_FULL_CHAINWALK };

// The largest number of locks one chain walk follows (the "max_lock_depth" sysctl).
extern int max_lock_depth;

inline task_struct* rt_mutex_owner(rt_mutex* lock) {
  return reinterpret_cast<task_struct*>(lock->owner.load(mo::relaxed) & ~RT_MUTEX_HAS_WAITERS);
}
inline bool rt_mutex_is_locked(rt_mutex* lock) { return rt_mutex_owner(lock) != nullptr; }
inline bool rt_mutex_has_waiters(rt_mutex* lock) { return !RB_EMPTY_ROOT(&lock->waiters); }
inline rt_mutex_waiter* rt_mutex_top_waiter(rt_mutex* lock) {
  return lock->waiters_leftmost ? container_of(lock->waiters_leftmost, rt_mutex_waiter, tree_entry) : nullptr;
}

void __rt_mutex_init(rt_mutex* lock, const char* name);
inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, nullptr); }
// Warns when the lock is still held or has waiters.
void rt_mutex_destroy(rt_mutex* lock);
void rt_mutex_lock(rt_mutex* lock);
// 0, or -EINTR when a signal ended the wait.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex* lock);
// 0, -EINTR, -ETIMEDOUT when the sleeper's timer ran out, -EDEADLK; a null timeout
// waits without a limit.
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout);
// 1 taken, 0 not (and 0 with a warning from interrupt context).
[[nodiscard]] int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// The futex code's operations: no fast path, deadlocks detected in full.
[[nodiscard]] int rt_mutex_timed_futex_lock(rt_mutex* lock, hrtimer_sleeper* timeout);
// Releases the lock; the caller runs wake_up_q and, when true is returned, deboosts
// itself with rt_mutex_adjust_prio(current).
[[nodiscard]] bool rt_mutex_futex_unlock(rt_mutex* lock, wake_q_head* wake_q);
void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct* proxy_owner);
// 1 when the lock was taken for task, 0 when task now waits on it, -EDEADLK.
[[nodiscard]] int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task);
// The waiting task ends the wait begun for it: 0, -EINTR or -ETIMEDOUT.
[[nodiscard]] int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter);
task_struct* rt_mutex_next_owner(rt_mutex* lock);
void rt_mutex_init_waiter(rt_mutex_waiter* waiter);

// The scheduler's side: a task's priority with its boosts, its top donor, and the
// re-walk after its priority changed.
int rt_mutex_getprio(task_struct* task);
int rt_mutex_get_effective_prio(task_struct* task, int newprio);
task_struct* rt_mutex_get_top_task(task_struct* task);
void rt_mutex_adjust_prio(task_struct* task);
void rt_mutex_adjust_pi(task_struct* task);
// A new task's priority-inheritance state: no waiters, blocked on nothing.
inline void rt_mutex_init_task(task_struct* p) {
  p->pi_waiters = RB_ROOT;
  p->pi_waiters_leftmost = nullptr;
  p->pi_blocked_on = nullptr;
}

}  // namespace krevo

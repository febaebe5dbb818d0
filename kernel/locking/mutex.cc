// Mutexes and wait/wound mutexes.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/mutex.h>

namespace krevo {

namespace {

inline unsigned long task_word(task_struct* t) { return reinterpret_cast<unsigned long>(t); }
inline task_struct* owner_task(unsigned long owner) { return reinterpret_cast<task_struct*>(owner & ~MUTEX_FLAGS); }

// One attempt at a free lock, keeping its flags (less the hand-off bit in hand-off mode,
// where a lock already handed to the caller counts as taken).
bool __mutex_trylock(mutex* lock, bool handoff) {
  unsigned long owner = lock->owner.load(mo::relaxed);
  task_struct* curr = current;
  for (;;) {
    if (task_struct* task = owner_task(owner)) {
      if (handoff && task == curr) {
        smp_mb();
        return true;
      }
      return false;
    }
    unsigned long flags = owner & MUTEX_FLAGS;
    if (handoff) flags &= ~MUTEX_FLAG_HANDOFF;
    if (lock->owner.compare_exchange(owner, task_word(curr) | flags, mo::acquire)) return true;
  }
}

inline bool __mutex_trylock_fast(mutex* lock) {
  unsigned long zero = 0;
  return lock->owner.compare_exchange(zero, task_word(current), mo::acquire);
}

inline bool __mutex_unlock_fast(mutex* lock) {
  unsigned long curr = task_word(current);
  return lock->owner.compare_exchange(curr, 0, mo::release);
}

inline bool waiter_is_first(mutex* lock, mutex_waiter* waiter) {
  return READ_ONCE(lock->wait_list.next) == &waiter->list;
}

ww_mutex* to_ww(mutex* lock) { return container_of(lock, ww_mutex, base); }

// Wakes every waiter, so that each checks its stamp against the new holder. The caller
// holds the wait lock.
void wake_all_waiters(mutex* lock) {
  mutex_waiter* w;
  list_for_each_entry(w, &lock->wait_list, list) wake_up_process(w->task);
}

void ww_mutex_lock_acquired(ww_mutex* ww, ww_acquire_ctx* ctx) {
  ctx->acquired++;
  WRITE_ONCE(ww->ctx, ctx);
}

// After a lock taken without the wait lock.
void ww_mutex_set_context_fastpath(ww_mutex* ww, ww_acquire_ctx* ctx) {
  ww_mutex_lock_acquired(ww, ctx);
  smp_mb();
  if (!(ww->base.owner.load(mo::relaxed) & MUTEX_FLAG_WAITERS)) return;
  SpinLockGuard g(ww->base.wait_lock);
  wake_all_waiters(&ww->base);
}

// -45 when ctx, holding locks of the class, is younger than the holder's context (or of
// the same age and at a higher address).
int ww_check_stamp(mutex* lock, ww_acquire_ctx* ctx) {
  ww_acquire_ctx* hold_ctx = READ_ONCE(to_ww(lock)->ctx);
  if (!hold_ctx) return 0;
  if (static_cast<s32>(ctx->stamp - hold_ctx->stamp) >= 0 &&
      (ctx->stamp != hold_ctx->stamp || ctx > hold_ctx))
    return -EDEADLK;
  return 0;
}

__sched int __mutex_lock_common(mutex* lock, long state, ww_acquire_ctx* ww_ctx) {
  if (ww_ctx) {
    if (unlikely(READ_ONCE(to_ww(lock)->ctx) == ww_ctx)) return -EALREADY;
  }
  if (__mutex_trylock(lock, false)) {
    if (ww_ctx) ww_mutex_set_context_fastpath(to_ww(lock), ww_ctx);
    return 0;
  }

  spin_lock(&lock->wait_lock);
  int ret = 0;
  mutex_waiter waiter;
  if (__mutex_trylock(lock, false)) goto locked;

  waiter.task = current;
  list_add_tail(&waiter.list, &lock->wait_list);
  if (waiter_is_first(lock, &waiter)) lock->owner.fetch_or(MUTEX_FLAG_WAITERS, mo::relaxed);
  set_current_state(state);
  {
    bool first = false;
    for (;;) {
      if (__mutex_trylock(lock, first)) break;
      if (signal_pending_state(state, current)) {
        ret = -EINTR;
        goto err;
      }
      if (ww_ctx && ww_ctx->acquired > 0) {
        ret = ww_check_stamp(lock, ww_ctx);
        if (ret) goto err;
      }
      spin_unlock(&lock->wait_lock);
      schedule_preempt_disabled();
      if (!first && waiter_is_first(lock, &waiter)) {
        first = true;
        lock->owner.fetch_or(MUTEX_FLAG_HANDOFF, mo::relaxed);
      }
      set_current_state(state);
      bool taken = __mutex_trylock(lock, first);
      spin_lock(&lock->wait_lock);
      if (taken) break;
    }
  }
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  if (list_empty(&lock->wait_list)) lock->owner.fetch_and(~MUTEX_FLAGS, mo::relaxed);

locked:
  if (ww_ctx) {
    ww_mutex_lock_acquired(to_ww(lock), ww_ctx);
    wake_all_waiters(lock);
  }
  spin_unlock(&lock->wait_lock);
  return 0;

err:
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  spin_unlock(&lock->wait_lock);
  return ret;
}

// Hands the lock to task (null: leaves it free), keeping the waiters bit.
void __mutex_handoff(mutex* lock, task_struct* task) {
  unsigned long owner = lock->owner.load(mo::relaxed);
  while (!lock->owner.compare_exchange(owner, (owner & MUTEX_FLAG_WAITERS) | task_word(task), mo::release)) {
  }
}

__sched void __mutex_unlock_slowpath(mutex* lock) {
  unsigned long owner = lock->owner.load(mo::relaxed);
  for (;;) {
    if (owner & MUTEX_FLAG_HANDOFF) break;
    if (lock->owner.compare_exchange(owner, owner & MUTEX_FLAGS, mo::release)) {
      if (owner & MUTEX_FLAG_WAITERS) break;
      return;
    }
  }
  task_struct* next = nullptr;
  {
    SpinLockGuard g(lock->wait_lock);
    if (!list_empty(&lock->wait_list)) next = list_first_entry(&lock->wait_list, mutex_waiter, list)->task;
    if (owner & MUTEX_FLAG_HANDOFF) __mutex_handoff(lock, next);
  }
  if (next) wake_up_process(next);
}

}  // namespace

void __mutex_init(mutex* lock, const char*, lock_class_key*) {
  lock->owner.store(0, mo::relaxed);
  spin_lock_init(&lock->wait_lock);
  INIT_LIST_HEAD(&lock->wait_list);
}

__sched void mutex_lock(mutex* lock) {
  if (!__mutex_trylock_fast(lock)) (void)__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

__sched int mutex_lock_interruptible(mutex* lock) {
  if (__mutex_trylock_fast(lock)) return 0;
  return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

__sched int mutex_lock_killable(mutex* lock) {
  if (__mutex_trylock_fast(lock)) return 0;
  return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

int mutex_trylock(mutex* lock) { return __mutex_trylock(lock, false) ? 1 : 0; }

__sched void mutex_unlock(mutex* lock) {
  if (__mutex_unlock_fast(lock)) return;
  __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock) {
  int c = atomic_read(cnt);
  while (c != 1) {
    if (__atomic_compare_exchange_n(&cnt->counter, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return 0;
  }
  mutex_lock(lock);
  if (!atomic_dec_and_test(cnt)) {
    mutex_unlock(lock);
    return 0;
  }
  return 1;
}

__sched int __ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx) {
  if (__mutex_trylock_fast(&lock->base)) {
    if (ctx) ww_mutex_set_context_fastpath(lock, ctx);
    return 0;
  }
  return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

__sched int __ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx) {
  if (__mutex_trylock_fast(&lock->base)) {
    if (ctx) ww_mutex_set_context_fastpath(lock, ctx);
    return 0;
  }
  return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

void ww_mutex_unlock(ww_mutex* lock) {
  if (ww_acquire_ctx* ctx = lock->ctx) {
    if (ctx->acquired > 0) ctx->acquired--;
    lock->ctx = nullptr;
  }
  mutex_unlock(&lock->base);
}

}  // namespace krevo

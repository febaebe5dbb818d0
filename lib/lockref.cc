// Lock-and-count references.
#include <krevo/kernel.h>
#include <krevo/lockref.h>

namespace krevo {

void lockref_get(lockref* lr) {
  SpinLockGuard g(lr->lock);
  lr->count++;
}

int lockref_get_not_zero(lockref* lr) {
  SpinLockGuard g(lr->lock);
  if (lr->count <= 0) return 0;
  lr->count++;
  return 1;
}

int lockref_get_not_dead(lockref* lr) {
  SpinLockGuard g(lr->lock);
  if (lr->count < 0) return 0;
  lr->count++;
  return 1;
}

int lockref_get_or_lock(lockref* lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 0) return 0;
  lr->count++;
  spin_unlock(&lr->lock);
  return 1;
}

int lockref_put_or_lock(lockref* lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 1) return 0;
  lr->count--;
  spin_unlock(&lr->lock);
  return 1;
}

int lockref_put_return(lockref*) { return -1; }

void lockref_mark_dead(lockref* lr) {
  BUG_ON(!spin_is_locked(&lr->lock));
  lr->count = LOCKREF_DEAD;
}

int _atomic_dec_and_lock(atomic_t* cnt, spinlock_t* lock) {
  // Drop a count that cannot reach zero without the lock.
  for (int old = atomic_read(cnt); old != 1;) {
    int seen = atomic_cmpxchg(cnt, old, old - 1);
    if (seen == old) return 0;
    old = seen;
  }
  spin_lock(lock);
  if (atomic_dec_and_test(cnt)) return 1;
  spin_unlock(lock);
  return 0;
}

}  // namespace krevo

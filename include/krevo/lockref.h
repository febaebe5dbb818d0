// A spin lock and a reference count side by side, so that a reference can be taken or
// dropped together with a decision that needs the lock. Every operation takes the lock.
#pragma once
#include <krevo/atomic.h>
#include <krevo/spinlock.h>

namespace krevo {

struct lockref {
  spinlock_t lock;
  int count;
};
static_assert(sizeof(lockref) == 8 && __builtin_offsetof(lockref, count) == 4);

// The count of a lockref marked dead.
constexpr int LOCKREF_DEAD = -128;

void lockref_get(lockref* lr);
int lockref_get_not_zero(lockref* lr);
int lockref_get_not_dead(lockref* lr);
// 1 with a reference taken; 0 with the lock held when the count was not positive.
int lockref_get_or_lock(lockref* lr);
// 1 with a reference dropped; 0 with the lock held when the count was 1 or less.
int lockref_put_or_lock(lockref* lr);
// There is no lock-free decrement: always -1, so the caller takes the locked path.
int lockref_put_return(lockref* lr);
// The caller holds the lock.
void lockref_mark_dead(lockref* lr);
inline bool __lockref_is_dead(const lockref* lr) { return lr->count < 0; }

// Drops a count; takes the lock only when the count reaches zero, and then returns 1
// with the lock held; otherwise 0 without it.
int _atomic_dec_and_lock(atomic_t* cnt, spinlock_t* lock);
inline int atomic_dec_and_lock(atomic_t* cnt, spinlock_t* lock) { return _atomic_dec_and_lock(cnt, lock); }

}  // namespace krevo

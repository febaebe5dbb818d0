// Bottom halves (soft interrupts): disabled and enabled per processor through the
// preemption count. No soft interrupt is raised yet, so enabling runs nothing.
#pragma once
#include <krevo/preempt.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr s32 SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;

inline void local_bh_disable() {
  preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  barrier();
}
inline void local_bh_enable() {
  barrier();
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

inline void spin_lock_bh(spinlock_t* l) {
  local_bh_disable();
  spin_lock(l);
}
inline void spin_unlock_bh(spinlock_t* l) {
  spin_unlock(l);
  local_bh_enable();
}

struct spin_lock_bh_kind {
  using lock_type = spinlock_t;
  using state_type = no_lock_state;
  static void lock(spinlock_t& l, state_type&) { spin_lock_bh(&l); }
  static void unlock(spinlock_t& l, state_type&) { spin_unlock_bh(&l); }
};
using SpinLockBh = LockGuard<spin_lock_bh_kind>;

}  // namespace krevo

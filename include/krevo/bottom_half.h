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

class SpinLockBh {
 public:
  explicit SpinLockBh(spinlock_t& l) : l_(l) { spin_lock_bh(&l_); }
  ~SpinLockBh() { spin_unlock_bh(&l_); }
  SpinLockBh(const SpinLockBh&) = delete;
  SpinLockBh& operator=(const SpinLockBh&) = delete;
 private:
  spinlock_t& l_;
};

}  // namespace krevo

// Bottom halves (soft interrupts): disabled and enabled per processor through the
// preemption count. No soft interrupt is raised yet, so enabling runs nothing. The
// bottom-half forms of the spin locks are in include/krevo/spinlock.h.
#pragma once
#include <krevo/preempt.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr s32 SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;
static_assert(SOFTIRQ_DISABLE_OFFSET == SOFTIRQ_LOCK_OFFSET);

inline void local_bh_disable() {
  preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  barrier();
}
inline void local_bh_enable() {
  __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
                       SOFTIRQ_DISABLE_OFFSET);
}

}  // namespace krevo

// Bottom halves (soft interrupts): disabled and enabled per processor through the
// preemption count. Enabling runs the soft interrupts that became pending meanwhile,
// unless an outer disable or interrupt context remains. The bottom-half forms of the
// spin locks are in include/krevo/spinlock.h.
#pragma once
#include <krevo/preempt.h>
#include <krevo/spinlock.h>

namespace krevo {

static_assert(SOFTIRQ_DISABLE_OFFSET == SOFTIRQ_LOCK_OFFSET);

inline void local_bh_disable() {
  preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  barrier();
}
inline void local_bh_enable() {
  __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
                       SOFTIRQ_DISABLE_OFFSET);
}
inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET); }
// Re-enables without running anything (interrupts must be off).
void _local_bh_enable();

}  // namespace krevo

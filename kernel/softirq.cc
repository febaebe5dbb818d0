// Hard-interrupt context and the end of soft-interrupt-disabled stretches (interim: no
// soft interrupt is raised yet, so nothing pending runs on the way out).
#include <krevo/bottom_half.h>
#include <krevo/hardirq.h>
#include <krevo/preempt.h>

namespace krevo {

void irq_enter() { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit() { preempt_count_sub(HARDIRQ_OFFSET); }

void __local_bh_enable_ip(unsigned long, unsigned cnt) {
  barrier();
  preempt_count_sub(static_cast<s32>(cnt));
}

}  // namespace krevo

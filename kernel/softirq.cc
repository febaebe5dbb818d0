// Hard-interrupt context (interim: no soft interrupts run on the way out).
#include <krevo/hardirq.h>
#include <krevo/preempt.h>

namespace krevo {

void irq_enter() { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit() { preempt_count_sub(HARDIRQ_OFFSET); }

}  // namespace krevo

// The idle loop (interim: no task switching, so the loop only waits and, once the
// processor has gone offline, ends in the architecture's dead-processor path).
#include <krevo/cpumask.h>
#include <krevo/sched.h>
#include "asm/irqflags.h"
#include "asm/smp.h"

namespace krevo {

// The architecture's idle pass (entered with interrupts disabled, returns with them
// enabled) and the end of an offline processor's idle loop.
void arch_cpu_idle();
void arch_cpu_idle_dead();

void cpu_startup_entry(int) {
  for (;;) {
    // With interrupts off, nothing can take the processor offline between the test and
    // the wait, and an interrupt that is pending ends the wait at once.
    local_irq_disable();
    if (!cpu_online(smp_processor_id())) arch_cpu_idle_dead();
    arch_cpu_idle();
    schedule();
  }
}

// Until the idle routines land: wait with interrupts still off (a pending interrupt ends
// the wait), then take it; an offline processor parks in play_dead.
[[gnu::weak]] void arch_cpu_idle() {
  hw_wait();
  local_irq_enable();
}
[[gnu::weak]] void arch_cpu_idle_dead() { play_dead(); }

}  // namespace krevo

// Processor topology of the two BMIPS hardware threads.
#pragma once
#include <krevo/cpumask.h>

namespace krevo {

// The thread siblings and the core siblings of each processor (interim: filled in
// statically; the two threads share one core).
extern cpumask_t cpu_sibling_map[NR_CPUS];
extern cpumask_t cpu_core_map[NR_CPUS];

// Asks every other processor to stop (with interrupts off, for good); does not wait.
void smp_send_stop();
// Raises the reschedule interrupt on cpu.
void smp_send_reschedule(int cpu);
// Serves the reschedule interrupt on the software lines (interim; 0 or the error of
// installing the handlers).
[[nodiscard]] int reschedule_ipi_interim_init();

}  // namespace krevo

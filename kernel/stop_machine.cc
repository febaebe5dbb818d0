// Stopping the machine (interim: the other processor is not stopped; the function runs on
// the calling processor with interrupts off).
#include <krevo/stop_machine.h>
#include "asm/irqflags.h"

namespace krevo {

int stop_machine(int (*fn)(void*), void* data, const cpumask*) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = fn(data);
  local_irq_restore(flags);
  return ret;
}

}  // namespace krevo

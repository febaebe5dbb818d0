// Running a function with a processor to itself (interim: no stop tasks yet; the
// function runs on the calling processor with interrupts disabled, as the cross-processor
// call does).
#include <krevo/smp.h>

#include "asm/irqflags.h"

namespace krevo {

int stop_one_cpu(unsigned, int (*fn)(void*), void* arg) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = fn(arg);
  local_irq_restore(flags);
  return ret;
}

}  // namespace krevo

// Cross-processor function calls (interim: there are no cross-processor calls yet, so the
// function runs on the calling processor only).
#include <krevo/smp.h>

#include "asm/irqflags.h"

namespace krevo {

void on_each_cpu(smp_call_func_t func, void* info, int) {
  unsigned long flags = arch_local_irq_save();
  func(info);
  arch_local_irq_restore(flags);
}

}  // namespace krevo

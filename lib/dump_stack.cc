// Stack dumps, one processor at a time: dump_lock holds the number of the processor
// that is dumping, or -1. A dump nested in a dump on the same processor goes ahead.
#include <krevo/atomic.h>
#include <krevo/dump_stack.h>
#include <krevo/printk.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

atomic_t dump_lock = ATOMIC_INIT(-1);

}  // namespace

void dump_stack() {
  unsigned long flags;
  bool was_locked;
  for (;;) {
    local_irq_save(flags);
    int cpu = static_cast<int>(smp_processor_id());
    int old = atomic_cmpxchg(&dump_lock, -1, cpu);
    if (old == -1) {
      was_locked = false;
      break;
    }
    if (old == cpu) {
      was_locked = true;
      break;
    }
    // Another processor is dumping: wait with interrupts on.
    local_irq_restore(flags);
    cpu_relax();
  }
  dump_stack_print_info(KERN_DEFAULT);
  show_stack(nullptr, nullptr);
  if (!was_locked) atomic_set(&dump_lock, -1);
  local_irq_restore(flags);
}

void show_regs_print_info(const char* log_lvl) { dump_stack_print_info(log_lvl); }

}  // namespace krevo

// Stopping the machine and running a function with a processor to itself (interim: no
// stop tasks yet, the other processor is not stopped; the function runs on the calling
// processor with interrupts off).
#include <krevo/smp.h>
#include <krevo/stop_machine.h>

#include "asm/irqflags.h"

namespace krevo {

namespace {

int run_with_irqs_off(int (*fn)(void*), void* data) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = fn(data);
  local_irq_restore(flags);
  return ret;
}

}  // namespace

int stop_machine(int (*fn)(void*), void* data, const cpumask*) { return run_with_irqs_off(fn, data); }

int stop_one_cpu(unsigned, cpu_stop_fn_t fn, void* arg) { return run_with_irqs_off(fn, arg); }

bool stop_one_cpu_nowait(unsigned, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf) {
  work_buf->fn = fn;
  work_buf->arg = arg;
  (void)run_with_irqs_off(fn, arg);
  return true;
}

}  // namespace krevo

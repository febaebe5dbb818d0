// Idle wait routines.
//
// The wait block tests the reschedule flag and executes wait. On the box an interrupt
// taken inside the block is rolled back to the flag test; on the hosted board interrupts
// arrive only at poll points, and there is none between the test and the wait, while a
// wait with an enabled interrupt already pending returns at once. Either way a
// reschedule raised by an interrupt that comes after the test is never slept through.
#include <krevo/printk.h>
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/idle.h"
#include "asm/irqflags.h"
#include "asm/thread_info.h"

namespace krevo {

void (*cpu_wait)();
bool nowait;

namespace {

bool resched_due() {
  return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_ACQUIRE) & tif_bit(TIF_NEED_RESCHED);
}

}  // namespace

// The wait block: the flag test and the wait.
void __r4k_wait() {
  if (resched_due()) return;
  hw_wait();
}

void r4k_wait() {
  local_irq_enable();
  __r4k_wait();
}

void r4k_wait_irqoff() {
  if (!resched_due()) hw_wait();
  local_irq_enable();
}

int wait_disable(char*) {
  nowait = true;
  return 1;
}

void check_wait() {
  if (nowait) {
    printk("Wait instruction disabled.\n");
    return;
  }
  cpu_wait = cpu_has_mips_r6() ? r4k_wait_irqoff : r4k_wait;
}

void arch_cpu_idle() {
  if (cpu_wait)
    cpu_wait();
  else
    local_irq_enable();
}

}  // namespace krevo

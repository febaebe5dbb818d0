// The reschedule interrupt (interim, until the processor start-up code brings the
// platform's inter-processor calls): the software lines carry it, IPn to thread n (routed
// so when the handlers are installed). The software bits of Cause are shared by both threads, so they are
// set and cleared under one lock.
#include <krevo/interrupt.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

#include "asm/irq.h"
#include "asm/mipsregs.h"
#include "asm/smp.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(soft_irq_lock);

irqreturn_t reschedule_interrupt(int irq, void*) {
  {
    SpinLockIrqSave guard(soft_irq_lock);
    write_c0_cause(read_c0_cause() & ~(0x100u << (static_cast<unsigned>(irq) - MIPS_CPU_IRQ_BASE)));
  }
  scheduler_ipi();
  return IRQ_HANDLED;
}

irqaction reschedule_action[2] = {
    {reschedule_interrupt, nullptr, nullptr, nullptr, 0, IRQF_PERCPU | IRQF_NO_THREAD, "IPI0"},
    {reschedule_interrupt, nullptr, nullptr, nullptr, 0, IRQF_PERCPU | IRQF_NO_THREAD, "IPI1"},
};

}  // namespace

__attribute__((weak)) void smp_send_reschedule(int cpu) {
  SpinLockIrqSave guard(soft_irq_lock);
  write_c0_cause(read_c0_cause() | (0x100u << cpu));
}

int reschedule_ipi_interim_init() {
  {
    SpinLockIrqSave guard(soft_irq_lock);
    write_c0(CP0_BRCM, 1, (read_c0(CP0_BRCM, 1) & ~(0x1Fu << 27)) | (0x02u << 27));
  }
  for (unsigned line = 0; line < 2; line++) {
    int err = setup_irq(MIPS_CPU_IRQ_BASE + line, &reschedule_action[line]);
    if (err) return err;
  }
  return 0;
}

}  // namespace krevo

// Interrupt entry glue: one line's handling in hard-interrupt context, spurious
// interrupts, and interrupt set-up at start-up with the per-processor interrupt stacks.
#include <krevo/gfp.h>
#include <krevo/hardirq.h>
#include <krevo/irq.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include "asm/irq.h"
#include "asm/page.h"
#include "asm/thread_info.h"

namespace krevo {

atomic_t irq_err_count;
unsigned long irq_stack[NR_CPUS];

void do_IRQ(unsigned irq) {
  irq_enter();
  (void)generic_handle_irq(irq);
  irq_exit();
}

void spurious_interrupt() { atomic_inc(&irq_err_count); }

int arch_show_interrupts(seq_file* p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", static_cast<unsigned>(atomic_read(&irq_err_count)));
  return 0;
}

void ack_bad_irq(unsigned irq) { printk("unexpected IRQ # %d\n", irq); }

void init_IRQ() {
  for (unsigned i = 0; i < NR_IRQS; i++) irq_modify_status(i, 0, IRQ_NOPROBE);
  arch_init_irq();
  // Interrupt stacks are kernel stacks: THREAD_SIZE bytes, aligned to their size.
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    irq_stack[cpu] = __get_free_pages(GFP_KERNEL, THREAD_SHIFT - PAGE_SHIFT);
    if (!irq_stack[cpu]) panic("Failed to allocate an interrupt stack for CPU %u", cpu);
  }
}

}  // namespace krevo

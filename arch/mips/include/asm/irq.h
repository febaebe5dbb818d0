// Interrupt numbers of the box and the processor's interrupt entry glue.
//
// 1-96 are the level-1 controller's sources (word w, bit b is 32 w + b + 1), 97-128 a
// fourth level-1 word this chip lacks, 129-136 the processor lines IP0-IP7.
#pragma once
#include <krevo/atomic.h>
#include <krevo/interrupt.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct seq_file;
struct irq_data;
struct irq_domain;
struct device_node;

constexpr unsigned MIPS_CPU_IRQ_BASE = 129;
constexpr unsigned BRCM_L1_IRQS = 96;        // level-1 sources on this chip
constexpr unsigned BRCM_L1_CHIP_IRQS = 128;  // numbers the level-1 chip is installed on

// Spurious interrupts counted (the "ERR" line of the interrupt listing).
extern atomic_t irq_err_count;
// Base of each processor's interrupt stack (THREAD_SIZE bytes), set by init_IRQ.
extern unsigned long irq_stack[NR_CPUS];

// Handles interrupt irq in hard-interrupt context.
void do_IRQ(unsigned irq);
void spurious_interrupt();
int arch_show_interrupts(seq_file* p, int prec);
// Start-up: the controllers and the interrupt stacks.
void init_IRQ();

// The platform: builds both controllers; dispatches the lines pending at an interrupt
// exception.
void arch_init_irq();
void plat_irq_dispatch();

// The processor lines' controller (numbers 129-136).
void mips_cpu_irq_init();
int mips_cpu_irq_of_init(device_node* of_node, device_node* parent);
int mips_cpu_intc_map(irq_domain* d, unsigned irq, unsigned long hw);
void unmask_mips_irq(irq_data* d);
void mask_mips_irq(irq_data* d);

}  // namespace krevo

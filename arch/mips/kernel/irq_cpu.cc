// The processor's own interrupt lines IP0-IP7 (numbers 129-136): each is enabled in the
// calling thread's Status register only.
#include <krevo/irq.h>
#include <krevo/irqdomain.h>
#include <krevo/kernel.h>
#include "asm/cpu-info.h"
#include "asm/irq.h"
#include "asm/mipsregs.h"

namespace krevo {

namespace {

unsigned line_of(const irq_data* d) { return d->irq - MIPS_CPU_IRQ_BASE; }

// Lines 0 and 1 on a processor with the multi-threading extension: the pending bit is
// cleared before the line is enabled (there are no other virtual processors to hold off
// on this core, which lacks the extension).
unsigned mips_mt_cpu_irq_startup(irq_data* d) {
  clear_c0_cause(STATUSF_IP(line_of(d)));
  unmask_mips_irq(d);
  return 0;
}

void mips_mt_cpu_irq_ack(irq_data* d) {
  clear_c0_cause(STATUSF_IP(line_of(d)));
  mask_mips_irq(d);
}

irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .enable = unmask_mips_irq,
    .disable = mask_mips_irq,
    .ack = mask_mips_irq,
    .mask = mask_mips_irq,
    .mask_ack = mask_mips_irq,
    .unmask = unmask_mips_irq,
    .eoi = unmask_mips_irq,
};

irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .startup = mips_mt_cpu_irq_startup,
    .enable = unmask_mips_irq,
    .disable = mask_mips_irq,
    .ack = mips_mt_cpu_irq_ack,
    .mask = mask_mips_irq,
    .mask_ack = mips_mt_cpu_irq_ack,
    .unmask = unmask_mips_irq,
    .eoi = unmask_mips_irq,
};

const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

irq_chip* mips_cpu_chip;  // the chip of the last line mapped

void __mips_cpu_irq_init(device_node* of_node) {
  clear_c0_status(ST0_IM);
  clear_c0_cause(CAUSEF_IP);
  if (!irq_domain_add_legacy(of_node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops,
                             nullptr))
    panic("Failed to add irqdomain for MIPS CPU");
}

}  // namespace

void unmask_mips_irq(irq_data* d) { set_c0_status(STATUSF_IP(line_of(d))); }
void mask_mips_irq(irq_data* d) { clear_c0_status(STATUSF_IP(line_of(d))); }

int mips_cpu_intc_map(irq_domain*, unsigned irq, unsigned long hw) {
  irq_chip* chip =
      (hw < 2 && cpu_has_mipsmt()) ? &mips_mt_cpu_irq_controller : &mips_cpu_irq_controller;
  mips_cpu_chip = chip;
  irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
  return 0;
}

void mips_cpu_irq_init() { __mips_cpu_irq_init(nullptr); }

int mips_cpu_irq_of_init(device_node* of_node, device_node*) {
  __mips_cpu_irq_init(of_node);
  return 0;
}

}  // namespace krevo

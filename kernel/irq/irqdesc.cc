// Interrupt descriptors (interim: a static table of 160, one controller each, no
// /proc/irq tree).
#include <krevo/errno.h>
#include <krevo/irq.h>
#include <krevo/lock_guard.h>

namespace krevo {

namespace {

irq_desc irq_descs[NR_IRQS];

}  // namespace

cpumask_t irq_default_affinity = {{(1ul << NR_CPUS) - 1}};

irq_desc* irq_to_desc(unsigned irq) { return irq < NR_IRQS ? &irq_descs[irq] : nullptr; }

irq_data* irq_get_irq_data(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

void early_irq_init() {
  for (unsigned i = 0; i < NR_IRQS; i++) {
    irq_desc* desc = &irq_descs[i];
    spin_lock_init(&desc->lock);
    desc->action = nullptr;
    desc->status_use_accessors = 0;
    desc->threads_oneshot = 0;
    desc->pending = false;
    for (unsigned& n : desc->kstat_irqs) n = 0;
    desc->affinity_notify = nullptr;
    desc->name = nullptr;
    desc->irq_data.chip = nullptr;
    desc->irq_data.chip_data = nullptr;
    desc->irq_common_data.handler_data = nullptr;
    desc->irq_data.irq = i;
    desc->irq_data.hwirq = i;
    desc->irq_data.state = IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED;
    desc->depth = 1;
    desc->handle_irq = handle_bad_irq;
    cpumask_copy(&desc->irq_common_data.affinity, &irq_default_affinity);
  }
}

int generic_handle_irq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  irq_flow_handler_t handle = desc->handle_irq ? desc->handle_irq : handle_bad_irq;
  handle(desc);
  return 0;
}

void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  SpinLockIrqSave g(desc->lock);
  desc->irq_data.chip = chip;
  desc->handle_irq = handle ? handle : handle_bad_irq;
  desc->name = name;
}

int irq_set_chip_data(unsigned irq, void* data) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->irq_data.chip_data = data;
  return 0;
}

void irq_modify_status(unsigned irq, unsigned long clr, unsigned long set) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  SpinLockIrqSave g(desc->lock);
  desc->status_use_accessors = (desc->status_use_accessors & ~clr) | set;
}

}  // namespace krevo

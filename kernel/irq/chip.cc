// Flow handlers: how an occurrence of an interrupt reaches its actions.
#include <krevo/irq.h>
#include <krevo/lock_guard.h>
#include <krevo/smp.h>
#include "internals.h"

namespace krevo {

namespace {

void mask_ack_irq(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
  } else {
    if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  }
  desc->irq_data.state |= IRQD_IRQ_MASKED;
}

}  // namespace

void unmask_irq(irq_desc* desc) {
  if (!irqd_irq_masked(&desc->irq_data)) return;
  if (desc->irq_data.chip->irq_unmask) {
    desc->irq_data.chip->irq_unmask(&desc->irq_data);
    desc->irq_data.state &= ~IRQD_IRQ_MASKED;
  }
}

void mask_irq(irq_desc* desc) {
  if (irqd_irq_masked(&desc->irq_data)) return;
  if (desc->irq_data.chip->irq_mask) {
    desc->irq_data.chip->irq_mask(&desc->irq_data);
    desc->irq_data.state |= IRQD_IRQ_MASKED;
  }
}

// Runs the actions of desc with its lock dropped (entered and left with it held).
void handle_irq_event(irq_desc* desc) {
  desc->pending = false;
  desc->irq_data.state |= IRQD_IRQ_INPROGRESS;
  spin_unlock(&desc->lock);
  for (irqaction* a = desc->action; a; a = a->next) (void)a->handler(desc->irq_data.irq, a->dev_id);
  spin_lock(&desc->lock);
  desc->irq_data.state &= ~IRQD_IRQ_INPROGRESS;
}

void handle_level_irq(irq_desc* desc) {
  SpinLockGuard g(desc->lock);
  mask_ack_irq(desc);
  if (irqd_irq_inprogress(&desc->irq_data)) return;
  if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
    desc->pending = true;
    return;
  }
  desc->kstat_irqs[smp_processor_id()]++;
  handle_irq_event(desc);
  // Unmasked again unless it was disabled meanwhile or a one-shot thread still runs.
  if (!irqd_irq_disabled(&desc->irq_data) && !desc->threads_oneshot) unmask_irq(desc);
}

void handle_percpu_irq(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  desc->kstat_irqs[smp_processor_id()]++;
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  for (irqaction* a = desc->action; a; a = a->next) (void)a->handler(desc->irq_data.irq, a->dev_id);
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_bad_irq(irq_desc* desc) {
  desc->kstat_irqs[smp_processor_id()]++;
  ack_bad_irq(static_cast<unsigned>(desc - irq_to_desc(0)));
}

}  // namespace krevo

// What the parts of the interrupt core share.
#pragma once
#include <krevo/irq.h>

namespace krevo {

// Mask or unmask through the controller, keeping the masked state; with the
// descriptor's lock held.
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
// Runs desc's actions, its lock dropped meanwhile.
void handle_irq_event(irq_desc* desc);

}  // namespace krevo

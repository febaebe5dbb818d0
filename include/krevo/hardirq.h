// Entering and leaving hard-interrupt context.
#pragma once

namespace krevo {

void irq_enter();
void irq_exit();

}  // namespace krevo

// What a primary interrupt handler says about an event.
#pragma once

namespace krevo {

// Results are or-ed over a line's actions; a combined value above 3 is bogus.
enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };

}  // namespace krevo

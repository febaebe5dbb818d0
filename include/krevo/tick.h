// The periodic tick.
#pragma once

namespace krevo {

// Starts this processor's tick: Compare raises its line every jiffy (interim, until the
// clock events drive the tick).
void tick_interim_start();
// The tick's interrupt: re-arms Compare and runs the scheduler's tick.
void tick_interim_interrupt();

}  // namespace krevo

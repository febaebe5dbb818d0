// The periodic tick and its services to timekeeping.
#pragma once

namespace krevo {

// Starts this processor's tick: Compare raises its line every jiffy (interim, until the
// clock events drive the tick).
void tick_interim_start();
// The tick's interrupt: re-arms Compare and runs the scheduler's tick.
void tick_interim_interrupt();
// Told after timekeeping switched clock sources.
void tick_clock_notify();
// Non-zero while this processor's tick runs in one-shot mode.
int tick_oneshot_mode_active();
// Run by irq_enter when an interrupt arrives in the idle task.
void tick_irq_enter();

}  // namespace krevo

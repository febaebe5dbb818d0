// The tick's services to timekeeping.
#pragma once

namespace krevo {

// Told after timekeeping switched clock sources.
void tick_clock_notify();
// Non-zero while this processor's tick runs in one-shot mode.
int tick_oneshot_mode_active();

}  // namespace krevo

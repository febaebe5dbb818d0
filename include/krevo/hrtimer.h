// High-resolution timers' services to timekeeping.
#pragma once

namespace krevo {

// Told after the wall clock was set or stepped; the delayed form from the tick.
void clock_was_set();
void clock_was_set_delayed();

}  // namespace krevo

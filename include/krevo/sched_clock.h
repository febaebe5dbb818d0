// The scheduler's clock: nanoseconds since an arbitrary start, never going back.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Lock-free; 0 until sched_clock_postinit.
u64 sched_clock();
// Installs a counter of `bits` bits at `rate` Hz, unless a faster one is in place; the
// clock goes on from its current value. Start-up only, interrupts off.
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
// Installs the jiffies counter unless a platform registered one, and starts the timer
// that refreshes the epoch before the counter wraps.
void sched_clock_postinit();
// System sleep: the clock stands still while suspended.
int sched_clock_suspend();
void sched_clock_resume();
// Starts the per-processor scheduler clocks (sched_clock_cpu reads 0 until then).
void sched_clock_init();
u64 local_clock();

}  // namespace krevo

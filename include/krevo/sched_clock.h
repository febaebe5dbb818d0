// The scheduler's clock: nanoseconds since an arbitrary start, never going back.
#pragma once
#include <krevo/types.h>

namespace krevo {

u64 sched_clock();
// Starts the per-processor scheduler clocks (sched_clock_cpu reads 0 until then).
void sched_clock_init();
u64 local_clock();

}  // namespace krevo

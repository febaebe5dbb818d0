// The scheduler clock of each processor: sched_clock once the clock is set up, 0 before.
#include <krevo/sched_clock.h>

#include "sched.h"

namespace krevo {

namespace {
bool sched_clock_running;
}

void sched_clock_init() { WRITE_ONCE(sched_clock_running, true); }

u64 sched_clock_cpu(int) {
  if (unlikely(!READ_ONCE(sched_clock_running))) return 0;
  return sched_clock();
}

u64 local_clock() { return sched_clock_cpu(static_cast<int>(smp_processor_id())); }

}  // namespace krevo

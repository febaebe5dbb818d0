// The periodic tick (interim: Compare re-armed every millisecond of Count, 405,000 counts
// at the board's default rate, calling the scheduler's tick; no jiffies, timers or clock
// events yet).
#include <krevo/sched.h>
#include <krevo/tick.h>

#include "asm/mipsregs.h"

namespace krevo {

namespace {
constexpr u32 kCountsPerTick = 405000;
}

void tick_interim_start() { write_c0_compare(read_c0_count() + kCountsPerTick); }

void tick_interim_interrupt() {
  u32 next = read_c0_compare() + kCountsPerTick;
  // A tick that came too late for the next deadline starts the period anew.
  if (static_cast<s32>(next - read_c0_count()) <= 0) next = read_c0_count() + kCountsPerTick;
  write_c0_compare(next);
  scheduler_tick();
}

}  // namespace krevo

// The scheduler clock (interim: the processor's Count register at the board's default
// rate, extended to 64 bits past its wrap; the scheduler-clock code replaces it).
#include <krevo/lock_guard.h>
#include <krevo/sched_clock.h>
#include <krevo/spinlock.h>
#include "asm/mipsregs.h"

namespace krevo {

namespace {

// Count runs at half the 810 MHz processor clock.
constexpr u64 kCountHz = 405000000;
static_assert(kCountHz == 405000000, "the conversion below is 200/81 ns per count");

DEFINE_SPINLOCK(count_lock);
u32 last_count;
u64 count_high;

}  // namespace

u64 sched_clock() {
  u64 ticks;
  {
    SpinLockIrqSave guard(count_lock);
    u32 now = read_c0_count();
    if (now < last_count) count_high += 1ull << 32;
    last_count = now;
    ticks = count_high | now;
  }
  // ticks * 10^9 / 405e6 = ticks * 200 / 81, split to keep the product in 64 bits.
  return ticks / 81 * 200 + ticks % 81 * 200 / 81;
}

}  // namespace krevo

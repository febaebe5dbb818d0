// The monotonic clock (interim: the processor's Count register at the board's default
// rate, extended to 64 bits).
#include <krevo/ktime.h>
#include <krevo/lock_guard.h>
#include <krevo/spinlock.h>
#include "asm/mipsregs.h"

namespace krevo {

namespace {

// Count runs at half the 810 MHz processor clock.
constexpr u64 kCountHz = 405000000;

DEFINE_SPINLOCK(count_lock);
u32 last_count;
u64 count_high;

}  // namespace

ktime_t ktime_get() {
  u64 ticks;
  {
    SpinLockIrqSave guard(count_lock);
    u32 now = read_c0_count();
    if (now < last_count) count_high += 1ull << 32;
    last_count = now;
    ticks = count_high | now;
  }
  // ticks * 10^9 / 405e6 = ticks * 200 / 81, split to keep the product in 64 bits.
  return static_cast<ktime_t>(ticks / 81 * 200 + ticks % 81 * 200 / 81);
}

}  // namespace krevo

#include <krevo/timekeeper_internal.h>

namespace krevo {

timezone sys_tz;

}  // namespace krevo

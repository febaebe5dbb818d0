// High-resolution timers' services: sleeping until a nanosecond time, and the notices
// timekeeping gives them.
#pragma once
#include <krevo/ktime.h>

namespace krevo {

enum hrtimer_mode : unsigned {
  HRTIMER_MODE_ABS = 0x0,
  HRTIMER_MODE_REL = 0x1,
  HRTIMER_MODE_PINNED = 0x2,
  HRTIMER_MODE_ABS_PINNED = 0x2,
  HRTIMER_MODE_REL_PINNED = 0x3,
};

// Sleeps (the caller has set its task state) until *expires on the monotonic clock, with
// delta ns of slack; 0 when the time came, -EINTR when woken earlier. A null expiry
// sleeps until woken; an expiry of 0 returns 0 at once.
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode);

// Told after the wall clock was set or stepped; the delayed form from the tick.
void clock_was_set();
void clock_was_set_delayed();

}  // namespace krevo

// The timekeeper record the timekeeping core hands to the architecture's vDSO update.
#pragma once
#include <krevo/clocksource.h>
#include <krevo/types.h>

namespace krevo {

struct tk_read_base {
  clocksource* clock;
  cycle_t mask;
  cycle_t cycle_last;
  u32 mult;
  u32 shift;
  u64 xtime_nsec;  // nanoseconds of the wall clock, shifted left by shift
};

struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

struct timekeeper {
  tk_read_base tkr_mono;
  u64 xtime_sec;
  timespec64 wall_to_monotonic;
};

struct timezone {
  int tz_minuteswest;
  int tz_dsttime;
};
// The system's time zone as the time-zone system call last set it.
extern timezone sys_tz;

// Called by the timekeeping core after every update, under its lock, and on a time-zone
// change.
void update_vsyscall(timekeeper* tk);
void update_vsyscall_tz();

}  // namespace krevo

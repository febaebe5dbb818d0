// Nanoseconds from a driver's free-running cycle counter.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct cyclecounter {
  u64 (*read)(const cyclecounter* cc);
  u64 mask;
  u32 mult;
  u32 shift;
};

struct timecounter {
  const cyclecounter* cc;
  u64 cycle_last;
  u64 nsec;
  u64 mask;  // the fraction's bits: (1 << shift) - 1
  u64 frac;
};

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp);
// Accumulates the cycles since the last read; the nanoseconds so far.
u64 timecounter_read(timecounter* tc);
// The nanoseconds of a cycle stamp near the last read (before or after it).
u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp);

}  // namespace krevo

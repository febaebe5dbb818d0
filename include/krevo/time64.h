// Times as 64-bit seconds with nanoseconds, and the constants of time arithmetic.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr long MSEC_PER_SEC = 1000;
constexpr long USEC_PER_MSEC = 1000;
constexpr long NSEC_PER_USEC = 1000;
constexpr long NSEC_PER_MSEC = 1000000;
constexpr long USEC_PER_SEC = 1000000;
constexpr long NSEC_PER_SEC = 1000000000;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffll;
constexpr s64 KTIME_MAX = 0x7fffffffffffffffll;
// Seconds from which a conversion to nanoseconds saturates at KTIME_MAX.
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC;

struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

// Stores sec/nsec after moving whole seconds out of (or into) nsec.
void set_normalized_timespec64(timespec64* ts, s64 sec, s64 nsec);
// Seconds and a non-negative remainder below one second.
timespec64 ns_to_timespec64(s64 nsec);
// Normalised a + b; seconds that fell below an operand's saturate at TIME64_MAX, 0 ns.
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);

inline int timespec64_compare(const timespec64* a, const timespec64* b) {
  if (a->tv_sec < b->tv_sec) return -1;
  if (a->tv_sec > b->tv_sec) return 1;
  return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec ? 1 : 0;
}
inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
  return r;
}
inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
  return r;
}
// Seconds not negative, nanoseconds within one second.
inline bool timespec64_valid(const timespec64* ts) {
  return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC;
}
// Valid, and representable as a ktime.
inline bool timespec64_valid_strict(const timespec64* ts) {
  return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}
// Nanoseconds, saturating at KTIME_MAX from KTIME_SEC_MAX seconds on.
inline s64 timespec64_to_ns(const timespec64* ts) {
  if (ts->tv_sec >= KTIME_SEC_MAX) return KTIME_MAX;
  return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
// Adds ns (non-negative) with whole seconds carried out of the nanoseconds.
inline void timespec64_add_ns(timespec64* ts, u64 ns) {
  ns += static_cast<u64>(ts->tv_nsec);
  while (ns >= static_cast<u64>(NSEC_PER_SEC)) {
    ns -= NSEC_PER_SEC;
    ts->tv_sec++;
  }
  ts->tv_nsec = static_cast<long>(ns);
}

}  // namespace krevo

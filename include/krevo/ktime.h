// Kernel time values: signed 64-bit nanoseconds; KTIME_MAX means never.
#pragma once
#include <krevo/time64.h>
#include <krevo/types.h>

namespace krevo {

using ktime_t = s64;

inline ktime_t ktime_set(s64 secs, unsigned long nsecs) {
  if (secs >= KTIME_SEC_MAX) return KTIME_MAX;
  return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}
inline s64 ktime_to_ns(ktime_t t) { return t; }
inline ktime_t ns_to_ktime(u64 ns) { return static_cast<ktime_t>(ns); }
inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
inline ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
inline ktime_t ktime_add_ns(ktime_t a, u64 ns) { return a + static_cast<s64>(ns); }
inline ktime_t ktime_sub_ns(ktime_t a, u64 ns) { return a - static_cast<s64>(ns); }
// a + b, saturating at KTIME_MAX where the sum would overflow or turn negative.
inline ktime_t ktime_add_safe(ktime_t a, ktime_t b) {
  ktime_t r = static_cast<ktime_t>(static_cast<u64>(a) + static_cast<u64>(b));
  if (r < 0 || r < a || r < b) r = KTIME_MAX;
  return r;
}
inline ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
inline timespec64 ktime_to_timespec64(ktime_t t) { return ns_to_timespec64(t); }

}  // namespace krevo

#include <krevo/timekeeping.h>

// Kernel time values: signed 64-bit nanoseconds.
#pragma once
#include <krevo/types.h>

namespace krevo {

using ktime_t = s64;

// The monotonic clock, in nanoseconds since an arbitrary start.
ktime_t ktime_get();

inline s64 ktime_to_ns(ktime_t t) { return t; }
inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }

}  // namespace krevo

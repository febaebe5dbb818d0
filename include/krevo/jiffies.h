// The tick count: one jiffy per timer tick, 1000 per second.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned HZ = 1000;
constexpr unsigned USER_HZ = 100;
// Starts five minutes before the 32-bit count wraps, so that wrap handling is exercised.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * HZ);

extern volatile u64 jiffies_64;
extern volatile unsigned long jiffies;

inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline unsigned long msecs_to_jiffies(unsigned m) { return m; }
inline unsigned long __msecs_to_jiffies(unsigned m) { return m; }
inline unsigned jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j); }

}  // namespace krevo

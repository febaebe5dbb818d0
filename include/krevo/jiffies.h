// The tick count: one jiffy per timer tick, 1000 per second, and the conversions
// between jiffies and other units.
#pragma once
#include <krevo/seqlock.h>
#include <krevo/time.h>
#include <krevo/time64.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned HZ = 1000;
constexpr unsigned USER_HZ = 100;
// Nanoseconds per tick: the accumulation interval of timekeeping.
constexpr u64 TICK_NSEC = 1000000;
// Starts five minutes before the 32-bit count wraps, so that every comparison must be by
// signed difference.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * HZ);
// The longest timeout the conversions produce.
constexpr unsigned long MAX_JIFFY_OFFSET = ((~0ul >> 1) >> 1) - 1;
static_assert(MAX_JIFFY_OFFSET == 1073741822ul);

// jiffies is the low word of jiffies_64 (one storage). jiffies_64 is written under
// jiffies_lock; 32-bit readers of the whole count use get_jiffies_64.
extern volatile u64 jiffies_64;
extern volatile unsigned long& jiffies;
extern seqlock_t jiffies_lock;
u64 get_jiffies_64();

inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_after64(u64 a, u64 b) { return static_cast<s64>(b - a) < 0; }
inline bool time_before64(u64 a, u64 b) { return time_after64(b, a); }

// Conversions at 1000 Hz; those into jiffies saturate at MAX_JIFFY_OFFSET.
unsigned jiffies_to_msecs(unsigned long j);
unsigned jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned m);
unsigned long __usecs_to_jiffies(unsigned u);
inline unsigned long msecs_to_jiffies(unsigned m) { return __msecs_to_jiffies(m); }
inline unsigned long usecs_to_jiffies(unsigned u) { return __usecs_to_jiffies(u); }
unsigned long timespec64_to_jiffies(const timespec64* value);
void jiffies_to_timespec64(unsigned long jiffies, timespec64* value);
unsigned long timeval_to_jiffies(const timeval* value);
void jiffies_to_timeval(unsigned long jiffies, timeval* value);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

}  // namespace krevo

// Time records with 32-bit seconds, the calendar, the time zone, and the classic time
// system calls.
#pragma once
#include <krevo/compiler.h>
#include <krevo/time64.h>
#include <krevo/types.h>

namespace krevo {

struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
};
struct timeval {
  s32 tv_sec;
  s32 tv_usec;
};
struct timezone {
  int tz_minuteswest;
  int tz_dsttime;
};
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8 && sizeof(timezone) == 8);

// Broken-down calendar time.
struct tm {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;   // 0-11
  int tm_year;  // years since 1900
  int tm_wday;  // 0 = Sunday
  int tm_yday;  // 0-365
};

// The system's time zone as the time-zone system call last set it.
extern timezone sys_tz;
// Set when the persistent clock keeps local time rather than UTC.
extern int persistent_clock_is_local;

void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec);
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);
// Normalised a + b; seconds that fell below an operand's become 2,147,483,647.
timespec timespec_add_safe(timespec lhs, timespec rhs);
// t with its nanoseconds cut to a multiple of gran (1 to 1,000,000,000 ns).
timespec timespec_trunc(timespec t, unsigned gran);

inline timespec64 timespec_to_timespec64(timespec ts) { return {ts.tv_sec, ts.tv_nsec}; }
inline timespec timespec64_to_timespec(timespec64 ts) {
  return {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec)};
}

// Seconds since 1970-01-01 00:00:00 of a Gregorian date (month 1-12); out-of-range
// fields carry.
u64 mktime64(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min,
             unsigned sec);
// The calendar time of totalsecs since 1970 shifted by offset seconds.
void time64_to_tm(s64 totalsecs, int offset, tm* result);

// Sets the clock and/or the time zone: 0 or a negative error.
[[nodiscard]] int do_sys_settimeofday64(const timespec64* tv, const timezone* tz);

// The time system calls.
long sys_time(s32 __user* tloc);
long sys_stime(s32 __user* tptr);
long sys_gettimeofday(timeval __user* tv, timezone __user* tz);
long sys_settimeofday(timeval __user* tv, timezone __user* tz);
struct timex;
long sys_adjtimex(timex __user* txc_p);

}  // namespace krevo

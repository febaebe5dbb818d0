// Time arithmetic: conversions between jiffies, clock ticks and time records, their
// normalisation, the calendar date to seconds, and the classic time system calls.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/timekeeper_internal.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>
#include "asm/uaccess.h"

namespace krevo {

timezone sys_tz;
int persistent_clock_is_local;

namespace {
constexpr u32 kNsecPerJiffy = static_cast<u32>(TICK_NSEC);
// Seconds from which conversions to jiffies saturate (MAX_JIFFY_OFFSET / HZ).
constexpr u64 kMaxSecInJiffies = MAX_JIFFY_OFFSET / HZ;
}  // namespace

// --- Jiffies ---------------------------------------------------------------------------

unsigned jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j); }
unsigned jiffies_to_usecs(unsigned long j) { return static_cast<unsigned>(j * 1000); }

unsigned long __msecs_to_jiffies(unsigned m) {
  if (static_cast<int>(m) < 0) return MAX_JIFFY_OFFSET;
  return m;
}

unsigned long __usecs_to_jiffies(unsigned u) {
  if (u > static_cast<unsigned>(MAX_JIFFY_OFFSET * 1000)) return MAX_JIFFY_OFFSET;
  return (u + 999u) / 1000u;
}

unsigned long timespec64_to_jiffies(const timespec64* value) {
  u64 sec = static_cast<u64>(value->tv_sec);
  long nsec = value->tv_nsec + kNsecPerJiffy - 1;
  if (sec >= kMaxSecInJiffies) {
    sec = kMaxSecInJiffies;
    nsec = 0;
  }
  return static_cast<unsigned long>(sec * HZ + static_cast<u64>(nsec) / kNsecPerJiffy);
}

void jiffies_to_timespec64(unsigned long jiffies, timespec64* value) {
  u64 ns = static_cast<u64>(jiffies) * kNsecPerJiffy;
  value->tv_sec = static_cast<s64>(ns / NSEC_PER_SEC);
  value->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}

unsigned long timeval_to_jiffies(const timeval* value) {
  u64 sec = static_cast<u32>(value->tv_sec);
  long usec = value->tv_usec + USEC_PER_MSEC - 1;
  if (sec >= kMaxSecInJiffies) {
    sec = kMaxSecInJiffies;
    usec = 0;
  }
  return static_cast<unsigned long>(sec * HZ + static_cast<u64>(usec) / USEC_PER_MSEC);
}

void jiffies_to_timeval(unsigned long jiffies, timeval* value) {
  u64 ns = static_cast<u64>(jiffies) * kNsecPerJiffy;
  value->tv_sec = static_cast<s32>(ns / NSEC_PER_SEC);
  value->tv_usec = static_cast<s32>(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

long jiffies_to_clock_t(unsigned long x) {
  return static_cast<long>(static_cast<u64>(x) * kNsecPerJiffy / (NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x) {
  if (x >= ~0ul / (HZ / USER_HZ)) return ~0ul;
  return x * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 x) { return x / (HZ / USER_HZ); }
u64 nsec_to_clock_t(u64 x) { return x / (NSEC_PER_SEC / USER_HZ); }
u64 nsecs_to_jiffies64(u64 n) { return n / (NSEC_PER_SEC / HZ); }
unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }

// --- Time records ----------------------------------------------------------------------

void set_normalized_timespec64(timespec64* ts, s64 sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<long>(nsec);
}

void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec) {
  timespec64 t;
  set_normalized_timespec64(&t, sec, nsec);
  *ts = timespec64_to_timespec(t);
}

timespec64 ns_to_timespec64(s64 nsec) {
  if (!nsec) return {0, 0};
  s64 sec = nsec / NSEC_PER_SEC;
  s64 rem = nsec % NSEC_PER_SEC;
  if (rem < 0) {
    sec--;
    rem += NSEC_PER_SEC;
  }
  return {sec, static_cast<long>(rem)};
}

timespec ns_to_timespec(s64 nsec) { return timespec64_to_timespec(ns_to_timespec64(nsec)); }

timeval ns_to_timeval(s64 nsec) {
  timespec64 ts = ns_to_timespec64(nsec);
  return {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec / 1000)};
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs) {
  timespec64 res;
  set_normalized_timespec64(&res, static_cast<s64>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec)),
                            static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) res = {TIME64_MAX, 0};
  return res;
}

timespec timespec_add_safe(timespec lhs, timespec rhs) {
  timespec res;
  set_normalized_timespec(&res, static_cast<s32>(static_cast<u32>(lhs.tv_sec) + static_cast<u32>(rhs.tv_sec)),
                          static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) res.tv_sec = 0x7fffffff;
  return res;
}

timespec timespec_trunc(timespec t, unsigned gran) {
  if (gran == 1) {
    // nothing
  } else if (gran == static_cast<unsigned>(NSEC_PER_SEC)) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < static_cast<unsigned>(NSEC_PER_SEC)) {
    t.tv_nsec -= static_cast<s32>(static_cast<unsigned>(t.tv_nsec) % gran);
  } else {
    WARN(1, "illegal file time granularity: %u", gran);
  }
  return t;
}

u64 mktime64(unsigned year0, unsigned mon0, unsigned day, unsigned hour, unsigned min,
             unsigned sec) {
  unsigned mon = mon0, year = year0;
  // March is the first month, so the leap day falls at the end of the year.
  if (0 >= static_cast<int>(mon -= 2)) {
    mon += 12;
    year -= 1;
  }
  u64 days = static_cast<u64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
             static_cast<u64>(year) * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// --- System calls ----------------------------------------------------------------------

namespace {

// The clock-setting security check: 0, or -EPERM without CAP_SYS_TIME.
int security_settime64() { return has_capability_noaudit(current, CAP_SYS_TIME) ? 0 : -EPERM; }

bool firsttime = true;

}  // namespace

int do_sys_settimeofday64(const timespec64* tv, const timezone* tz) {
  if (tv && !timespec64_valid(tv)) return -EINVAL;
  int error = security_settime64();
  if (error) return error;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60) return -EINVAL;
    sys_tz = *tz;
    update_vsyscall_tz();
    if (firsttime) {
      firsttime = false;
      if (!tv && tz->tz_minuteswest) {
        // The persistent clock kept local time: move the clock to UTC once.
        persistent_clock_is_local = 1;
        timespec64 delta = {static_cast<s64>(tz->tz_minuteswest) * 60, 0};
        (void)timekeeping_inject_offset(&delta);
      }
    }
  }
  if (tv) return do_settimeofday64(tv);
  return 0;
}

long sys_time(s32 __user* tloc) {
  s32 i = static_cast<s32>(get_seconds());
  if (tloc && copy_to_user(tloc, &i, sizeof(i))) return -EFAULT;
  return i;
}

long sys_stime(s32 __user* tptr) {
  s32 secs;
  if (copy_from_user(&secs, tptr, sizeof(secs))) return -EFAULT;
  int err = security_settime64();
  if (err) return err;
  timespec64 tv = {secs, 0};
  (void)do_settimeofday64(&tv);
  return 0;
}

long sys_gettimeofday(timeval __user* tv, timezone __user* tz) {
  if (tv) {
    timeval ktv;
    do_gettimeofday(&ktv);
    if (copy_to_user(tv, &ktv, sizeof(ktv))) return -EFAULT;
  }
  if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz))) return -EFAULT;
  return 0;
}

long sys_settimeofday(timeval __user* tv, timezone __user* tz) {
  timeval user_tv = {0, 0};
  timezone new_tz;
  timespec64 new_ts;
  if (tv) {
    if (copy_from_user(&user_tv, tv, sizeof(user_tv))) return -EFAULT;
    if (user_tv.tv_sec < 0 || static_cast<u32>(user_tv.tv_usec) >= USEC_PER_SEC) return -EINVAL;
    new_ts = {user_tv.tv_sec, static_cast<long>(user_tv.tv_usec) * NSEC_PER_USEC};
  }
  if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz))) return -EFAULT;
  return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(timex __user* txc_p) {
  timex txc;
  if (copy_from_user(&txc, txc_p, sizeof(txc))) return -EFAULT;
  int ret = do_adjtimex(&txc);
  return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

}  // namespace krevo

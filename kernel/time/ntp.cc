// NTP state (interim: the tick length, the leap-second state machine, the error bounds
// and the status, constant, tick, TAI and clock-step modes of adjtimex; the phase and
// frequency loop, the single-shot slew and the persistent-clock sync are not built, and
// adjtimex refuses their modes with -EINVAL).
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>

namespace krevo {

unsigned long tick_usec = 10000;  // USER_HZ ticks of 10 ms
unsigned long tick_nsec;
u64 tick_length;
u64 tick_length_base;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
long time_constant = 2;
s64 ntp_next_leap_sec = TIME64_MAX;

namespace {
constexpr long MAXTC = 10;
constexpr u64 kUserHz = 100;
constexpr long MAXFREQ_SCALED_PPM = 32768000;  // 500 ppm
constexpr u32 kSupportedModes = ADJ_MAXERROR | ADJ_ESTERROR | ADJ_STATUS | ADJ_TIMECONST |
                                ADJ_TAI | ADJ_SETOFFSET | ADJ_MICRO | ADJ_NANO | ADJ_TICK;
}  // namespace

void ntp_update_frequency() {
  // One second of nominal ticks, nanoseconds << 32.
  u64 second_length = (static_cast<u64>(tick_usec) * NSEC_PER_USEC * kUserHz) << 32;
  u64 new_base = second_length / 1000;
  tick_nsec = static_cast<unsigned long>(new_base >> 32);
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

void ntp_clear() {
  time_status |= STA_UNSYNC;
  time_maxerror = NTP_PHASE_LIMIT;
  time_esterror = NTP_PHASE_LIMIT;
  ntp_update_frequency();
  tick_length = tick_length_base;
  ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return tick_length; }

ktime_t ntp_get_next_leap() {
  if (time_state == TIME_INS && (time_status & STA_INS)) return ktime_set(ntp_next_leap_sec, 0);
  return KTIME_MAX;
}

int second_overflow(s64 secs) {
  int leap = 0;
  s64 rem = secs % 86400;
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS) {
        time_state = TIME_INS;
        ntp_next_leap_sec = secs + 86400 - rem;
      } else if (time_status & STA_DEL) {
        time_state = TIME_DEL;
        ntp_next_leap_sec = secs + 86400 - (secs + 1) % 86400;
      }
      break;
    case TIME_INS:
      if (!(time_status & STA_INS)) {
        ntp_next_leap_sec = TIME64_MAX;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = -1;
        time_state = TIME_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(time_status & STA_DEL)) {
        ntp_next_leap_sec = TIME64_MAX;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = 1;
        ntp_next_leap_sec = TIME64_MAX;
        time_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      ntp_next_leap_sec = TIME64_MAX;
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
      break;
  }
  time_maxerror += 500;
  if (time_maxerror > NTP_PHASE_LIMIT) {
    time_maxerror = NTP_PHASE_LIMIT;
    time_status |= STA_UNSYNC;
  }
  return leap;
}

int ntp_validate_timex(const timex* txc) {
  if (txc->modes & 0x8000) {
    if (!(txc->modes & ADJ_OFFSET)) return -EINVAL;
    if (!(txc->modes & ADJ_NANO) && !has_capability_noaudit(current, CAP_SYS_TIME)) return -EPERM;
  } else {
    if (!txc->modes) return 0;
    if (!has_capability_noaudit(current, CAP_SYS_TIME)) return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!has_capability_noaudit(current, CAP_SYS_TIME)) return -EPERM;
    u32 limit = (txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC;
    if (static_cast<u32>(txc->time_usec) >= limit) return -EINVAL;
  }
  if (txc->modes & ~kSupportedModes) return -EINVAL;
  return 0;
}

int __do_adjtimex(timex* txc, const timespec64* ts, s32* time_tai) {
  if (txc->modes) {
    if (txc->modes & ADJ_STATUS) {
      if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        ntp_next_leap_sec = TIME64_MAX;
      }
      time_status = (time_status & STA_RONLY) | (txc->status & ~STA_RONLY);
    }
    if (txc->modes & ADJ_NANO) time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO) time_status &= ~STA_NANO;
    if (txc->modes & ADJ_MAXERROR) time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR) time_esterror = txc->esterror;
    if (txc->modes & ADJ_TIMECONST) {
      long c = txc->constant + ((time_status & STA_NANO) ? 0 : 4);
      time_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
    }
    if ((txc->modes & ADJ_TAI) && txc->constant > 0) *time_tai = txc->constant;
    if (txc->modes & ADJ_TICK) {
      tick_usec = static_cast<unsigned long>(txc->tick);
      ntp_update_frequency();
    }
  }
  txc->offset = 0;
  int result = time_state;
  if (time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;
  txc->freq = 0;
  txc->maxerror = static_cast<s32>(time_maxerror);
  txc->esterror = static_cast<s32>(time_esterror);
  txc->status = time_status;
  txc->constant = static_cast<s32>(time_constant);
  txc->precision = 1;
  txc->tolerance = MAXFREQ_SCALED_PPM;
  txc->tick = static_cast<s32>(tick_usec);
  txc->tai = *time_tai;
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
  txc->time_sec = static_cast<s32>(ts->tv_sec);
  txc->time_usec = static_cast<s32>(ts->tv_nsec);
  if (!(time_status & STA_NANO)) txc->time_usec /= NSEC_PER_USEC;
  if (ts->tv_sec >= ntp_next_leap_sec) {
    if (time_state == TIME_INS && (time_status & STA_INS)) {
      result = TIME_OOP;
      txc->tai++;
      txc->time_sec--;
    } else if (time_state == TIME_DEL && (time_status & STA_DEL)) {
      result = TIME_WAIT;
      txc->tai--;
      txc->time_sec++;
    } else if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec) {
      result = TIME_WAIT;
    }
  }
  return result;
}

}  // namespace krevo

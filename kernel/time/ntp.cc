// The NTP clock discipline: the state a time daemon steers through adjtimex (status,
// phase offset, frequency, time constant, error bounds, leap seconds, the single-shot
// slew), the tick length the per-tick accumulation applies, the once-a-second phase and
// slew steps with the leap-second state machine, and, while the clock is synchronised,
// the periodic write of the persistent clock.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/kstrtox.h>
#include <krevo/math64.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/time.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>
#include <krevo/workqueue.h>

#include "asm/time.h"

namespace krevo {

unsigned long tick_usec = 10000;  // USER_HZ ticks of 10 ms
unsigned long tick_nsec;
u64 tick_length;
u64 tick_length_base;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
s64 time_reftime;
long time_adjust;
s64 ntp_tick_adj;
s64 ntp_next_leap_sec = TIME64_MAX;

namespace {

constexpr long MAXTC = 10;
constexpr u64 kUserHz = 100;
constexpr s64 NTP_INTERVAL_FREQ = 1000;  // intervals (ticks) per second
constexpr int NTP_SCALE_SHIFT = 32;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr long MAXPHASE = 500000000;                  // ns
constexpr s64 MAXFREQ_SCALED = s64{500000} << 32;     // 500 ppm, ns/s << 32
constexpr long MAXFREQ = 500;                         // µs a second: the error's growth
constexpr long MAXFREQ_SCALED_PPM = 32768000;         // 500 ppm in scaled ppm
constexpr s64 PPM_SCALE = 65536000;                   // one scaled ppm in ns/s << 32
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = (s64{1} << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1;
static_assert(PPM_SCALE_INV == 34359739);
constexpr long MAXSEC = 2048;   // FLL forced beyond this many seconds between updates
constexpr long MINSEC = 256;    // FLL considered from this many
constexpr long MAX_TICKADJ = 500;  // µs of single-shot slew per second
constexpr s64 MAX_TICKADJ_SCALED = (s64{MAX_TICKADJ} * static_cast<s64>(NSEC_PER_USEC) / NTP_INTERVAL_FREQ)
                                   << NTP_SCALE_SHIFT;
constexpr s32 STA_FREQHOLD = 0x0080, STA_FLL = 0x0008, STA_MODE = 0x4000;
// About 11 minutes between persistent-clock writes.
constexpr s64 kCmosSyncSeconds = 659;

// Shifts right rounding toward zero, as the record's fields are defined.
constexpr s64 shift_right(s64 x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

constexpr s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

s64 ntp_offset_chunk(s64 offset) { return shift_right(offset, SHIFT_PLL + static_cast<int>(time_constant)); }

// The frequency part of a phase update in FLL mode (long intervals), 0 otherwise.
s64 ntp_update_offset_fll(s64 offset64, long secs) {
  time_status &= ~STA_MODE;
  if (secs < MINSEC) return 0;
  if (!(time_status & STA_FLL) && secs <= MAXSEC) return 0;
  time_status |= STA_MODE;
  return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

void ntp_update_offset(long offset) {
  if (!(time_status & STA_PLL)) return;
  if (!(time_status & STA_NANO)) {
    // Microseconds: at most a second either way.
    offset = clamp64(offset, -static_cast<s64>(USEC_PER_SEC), USEC_PER_SEC);
    offset *= static_cast<long>(NSEC_PER_USEC);
  }
  offset = clamp64(offset, -MAXPHASE, MAXPHASE);
  s64 now = __ktime_get_real_seconds();
  long secs = (time_status & STA_FREQHOLD) ? 0 : static_cast<long>(static_cast<s32>(now - time_reftime));
  time_reftime = now;
  s64 offset64 = offset;
  s64 freq_adj = ntp_update_offset_fll(offset64, secs);
  long cap = 1L << (SHIFT_PLL + 1 + time_constant);
  if (secs > cap) secs = cap;
  freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + static_cast<int>(time_constant)));
  time_freq = clamp64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
  time_offset = div64_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

void sync_cmos_clock(work_struct* work);
delayed_work sync_cmos_work;
bool sync_cmos_ready;

void sync_cmos_init() {
  if (sync_cmos_ready) return;
  INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
  sync_cmos_ready = true;
}

void sync_cmos_clock(work_struct*) {
  // Only a synchronised clock is worth writing; unsynchronised, the cycle stops.
  if (time_status & STA_UNSYNC) return;
  timespec64 now;
  getnstimeofday64(&now);
  int fail = 1;
  s64 half = static_cast<s64>(NSEC_PER_SEC) / 2;
  s64 window = static_cast<s64>(tick_nsec) * 5;
  if (now.tv_nsec >= half - window && now.tv_nsec <= half + window) {
    timespec64 adjust = now;
    if (persistent_clock_is_local) adjust.tv_sec -= static_cast<s64>(sys_tz.tz_minuteswest) * 60;
    fail = update_persistent_clock64(adjust);
  }
  // Aim for half a second (less half a tick) past a second, in about 11 minutes when
  // the write worked or there is no clock to write, within the second otherwise.
  timespec64 next;
  next.tv_nsec = static_cast<long>((half - static_cast<s64>(NSEC_PER_SEC) / (2 * HZ)) - now.tv_nsec);
  if (next.tv_nsec <= 0) next.tv_nsec += static_cast<long>(NSEC_PER_SEC);
  next.tv_sec = (fail == 0 || fail == -ENODEV) ? kCmosSyncSeconds : 0;
  if (next.tv_nsec >= static_cast<long>(NSEC_PER_SEC)) {
    next.tv_sec++;
    next.tv_nsec -= static_cast<long>(NSEC_PER_SEC);
  }
  (void)queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec64_to_jiffies(&next));
}

}  // namespace

delayed_work* ntp_sync_cmos_work() { return &sync_cmos_work; }

__attribute__((weak)) int update_persistent_clock64(timespec64 now) {
  timespec ts32 = timespec64_to_timespec(now);
  return update_persistent_clock(ts32);
}

void ntp_notify_cmos_timer() {
  sync_cmos_init();
  (void)queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

void ntp_update_frequency() {
  // One second of nominal ticks plus the boot adjustment and the frequency correction,
  // nanoseconds << 32.
  u64 second_length = (static_cast<u64>(tick_usec) * NSEC_PER_USEC * kUserHz) << NTP_SCALE_SHIFT;
  second_length += static_cast<u64>(ntp_tick_adj);
  second_length += static_cast<u64>(time_freq);
  u64 new_base = div_u64(second_length, static_cast<u32>(NTP_INTERVAL_FREQ));
  tick_nsec = static_cast<unsigned long>(new_base >> NTP_SCALE_SHIFT);
  // A phase slew pending in tick_length survives.
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

void ntp_clear() {
  time_adjust = 0;
  time_status |= STA_UNSYNC;
  time_maxerror = NTP_PHASE_LIMIT;
  time_esterror = NTP_PHASE_LIMIT;
  ntp_update_frequency();
  tick_length = tick_length_base;
  time_offset = 0;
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
  time_maxerror += MAXFREQ;
  if (time_maxerror > NTP_PHASE_LIMIT) {
    time_maxerror = NTP_PHASE_LIMIT;
    time_status |= STA_UNSYNC;
  }
  // The phase adjustment of the next second.
  tick_length = tick_length_base;
  s64 delta = ntp_offset_chunk(time_offset);
  time_offset -= delta;
  tick_length += static_cast<u64>(delta);
  // The single-shot slew: at most 500 µs a second.
  if (time_adjust > MAX_TICKADJ) {
    time_adjust -= MAX_TICKADJ;
    tick_length += static_cast<u64>(MAX_TICKADJ_SCALED);
  } else if (time_adjust < -MAX_TICKADJ) {
    time_adjust += MAX_TICKADJ;
    tick_length -= static_cast<u64>(MAX_TICKADJ_SCALED);
  } else if (time_adjust) {
    tick_length += static_cast<u64>((static_cast<s64>(time_adjust) * static_cast<s64>(NSEC_PER_USEC) /
                                     NTP_INTERVAL_FREQ)
                                    << NTP_SCALE_SHIFT);
    time_adjust = 0;
  }
  return leap;
}

int ntp_validate_timex(const timex* txc) {
  if (txc->modes & ADJ_ADJTIME) {
    // The single-shot slew goes with the offset bit alone (read-only with the nano bit).
    if (!(txc->modes & ADJ_OFFSET)) return -EINVAL;
    if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME)) return -EPERM;
  } else {
    if (!txc->modes) return 0;
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    // Unsigned, so that a negative fraction fails too.
    u32 limit = (txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC;
    if (static_cast<u32>(txc->time_usec) >= limit) return -EINVAL;
  }
  return 0;
}

int __do_adjtimex(timex* txc, const timespec64* ts, s32* time_tai) {
  if (txc->modes & ADJ_ADJTIME) {
    long save_adjust = time_adjust;
    if (!(txc->modes & ADJ_OFFSET_READONLY)) {
      time_adjust = txc->offset;
      ntp_update_frequency();
    }
    txc->offset = static_cast<s32>(save_adjust);
  } else {
    if (txc->modes) {
      if (txc->modes & ADJ_STATUS) {
        if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
          time_state = TIME_OK;
          time_status = STA_UNSYNC;
          ntp_next_leap_sec = TIME64_MAX;
        }
        if (!(time_status & STA_PLL) && (txc->status & STA_PLL)) time_reftime = __ktime_get_real_seconds();
        time_status = (time_status & STA_RONLY) | (txc->status & ~STA_RONLY);
      }
      if (txc->modes & ADJ_NANO) time_status |= STA_NANO;
      if (txc->modes & ADJ_MICRO) time_status &= ~STA_NANO;
      if (txc->modes & ADJ_FREQUENCY)
        time_freq = clamp64(static_cast<s64>(txc->freq) * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
      if (txc->modes & ADJ_MAXERROR) time_maxerror = txc->maxerror;
      if (txc->modes & ADJ_ESTERROR) time_esterror = txc->esterror;
      if (txc->modes & ADJ_TIMECONST) {
        long c = txc->constant + ((time_status & STA_NANO) ? 0 : 4);
        time_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
      }
      if ((txc->modes & ADJ_TAI) && txc->constant > 0) *time_tai = txc->constant;
      if (txc->modes & ADJ_OFFSET) ntp_update_offset(txc->offset);
      if (txc->modes & ADJ_TICK) tick_usec = static_cast<unsigned long>(txc->tick);
      if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_update_frequency();
    }
    s64 offset = shift_right(time_offset * static_cast<s64>(NTP_INTERVAL_FREQ), NTP_SCALE_SHIFT);
    if (!(time_status & STA_NANO)) offset /= static_cast<s64>(NSEC_PER_USEC);
    txc->offset = static_cast<s32>(offset);
  }
  int result = time_state;
  if (time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;
  txc->freq = static_cast<s32>(shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT));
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
  // After midnight but before the tick has applied the leap second, the caller already
  // sees it.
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

int ntp_tick_adj_setup(char* str) {
  long adj;
  int rc = _kstrtol(str, 0, &adj);
  if (rc) return rc;
  ntp_tick_adj = static_cast<s64>(adj) << NTP_SCALE_SHIFT;
  return 1;
}

}  // namespace krevo

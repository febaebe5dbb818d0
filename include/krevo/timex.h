// Clock discipline: the adjtimex record and the NTP state the tick applies.
#pragma once
#include <krevo/ktime.h>
#include <krevo/types.h>

namespace krevo {

// The adjtimex record, as user space passes it (128 bytes of 32-bit words).
struct timex {
  u32 modes;
  s32 offset;
  s32 freq;
  s32 maxerror;
  s32 esterror;
  s32 status;
  s32 constant;
  s32 precision;
  s32 tolerance;
  s32 time_sec;
  s32 time_usec;  // microseconds, or nanoseconds in nanosecond mode
  s32 tick;
  s32 ppsfreq;
  s32 jitter;
  s32 shift;
  s32 stabil;
  s32 jitcnt;
  s32 calcnt;
  s32 errcnt;
  s32 stbcnt;
  s32 tai;
  s32 reserved[11];
};
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, time_sec) == 36 && __builtin_offsetof(timex, tick) == 44 &&
              __builtin_offsetof(timex, tai) == 80);

// Mode bits.
constexpr u32 ADJ_OFFSET = 0x0001, ADJ_FREQUENCY = 0x0002, ADJ_MAXERROR = 0x0004,
              ADJ_ESTERROR = 0x0008, ADJ_STATUS = 0x0010, ADJ_TIMECONST = 0x0020,
              ADJ_TAI = 0x0080, ADJ_SETOFFSET = 0x0100, ADJ_MICRO = 0x1000, ADJ_NANO = 0x2000,
              ADJ_TICK = 0x4000, ADJ_ADJTIME = 0x8000, ADJ_OFFSET_READONLY = 0x2000,
              ADJ_OFFSET_SINGLESHOT = 0x8001, ADJ_OFFSET_SS_READ = 0xa001;
// Status bits.
constexpr s32 STA_PLL = 0x0001, STA_INS = 0x0010, STA_DEL = 0x0020, STA_UNSYNC = 0x0040,
              STA_CLOCKERR = 0x1000, STA_NANO = 0x2000, STA_RONLY = 0xff00;
// Clock states.
constexpr int TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4,
              TIME_ERROR = 5;

constexpr long NTP_PHASE_LIMIT = 16000000;  // the error limit, microseconds

extern unsigned long tick_usec;
extern unsigned long tick_nsec;
extern u64 tick_length;
extern u64 tick_length_base;
extern int time_state;
extern int time_status;
extern long time_maxerror;
extern long time_esterror;
extern long time_constant;
extern s64 time_offset;     // phase still to apply, ns per interval << 32
extern s64 time_freq;       // frequency correction, ns per second << 32
extern s64 time_reftime;    // wall second of the last phase update
extern long time_adjust;    // single-shot slew still to apply, µs
extern s64 ntp_tick_adj;    // boot-time second-length adjustment, ns << 32
extern s64 ntp_next_leap_sec;

void ntp_init();
void ntp_clear();
void ntp_update_frequency();
// The tick length (nanoseconds per interval << 32) the tick applies.
u64 ntp_tick_length();
// The real time of a pending leap-second insertion, or KTIME_MAX.
ktime_t ntp_get_next_leap();
// Once per wall second: -1 to insert a leap second, +1 to delete one, 0.
int second_overflow(s64 secs);
// 0, -EPERM or -EINVAL.
[[nodiscard]] int ntp_validate_timex(const timex* txc);
int __do_adjtimex(timex* txc, const timespec64* ts, s32* time_tai);
// The adjtimex entry: the clock state 0-5 or a negative error.
int do_adjtimex(timex* txc);
// Queues the persistent-clock write at once (it requeues itself while synchronised).
void ntp_notify_cmos_timer();
// The persistent-clock write item, for those who drive or inspect it.
struct delayed_work;
delayed_work* ntp_sync_cmos_work();
// Writes the persistent clock: 0, or a negative error (-ENODEV: there is none).
int update_persistent_clock64(timespec64 now);
// The "ntp_tick_adj=" start-up option: nanoseconds added to every second.
int ntp_tick_adj_setup(char* str);

}  // namespace krevo

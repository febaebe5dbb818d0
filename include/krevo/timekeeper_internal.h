// The timekeeper record: what the timekeeping core keeps, the architecture's vDSO update
// reads, and the tick's wall-time update advances.
#pragma once
#include <krevo/clocksource.h>
#include <krevo/ktime.h>
#include <krevo/seqlock.h>
#include <krevo/time.h>
#include <krevo/types.h>

namespace krevo {

// Everything a reader needs to turn a counter value into nanoseconds: ns = ((now -
// cycle_last) & mask) * mult + nsec_shifted, shifted right by shift.
struct tk_readout {
  clocksource* clock;
  clocksource_read_t read;
  cycle_t mask;
  cycle_t cycle_last;
  u32 mult;  // working multiplier (NTP adjusts it); the clock keeps the nominal one
  u32 shift;
  u64 nsec_shifted;  // nanoseconds past the last whole wall second, << shift
  ktime_t base;      // the readout's clock at the last whole wall second
};

struct timekeeper {
  tk_readout mono;  // monotonic, NTP-adjusted
  tk_readout raw;   // raw monotonic: nominal multiplier, sub-second part in raw_ts
  s64 wall_sec;
  u32 mono_sec;
  timespec64 wall_to_mono;
  ktime_t offset_real;
  ktime_t offset_boot;
  ktime_t offset_tai;
  s32 tai_offset;
  u32 clock_set_seq;
  u8 cs_change_seq;
  ktime_t next_leap_mono;
  timespec64 raw_ts;
  u64 interval_cycles;
  u64 interval_snsec;
  s64 interval_remainder;
  u32 interval_raw_ns;
  u64 ntp_tick;
  s64 ntp_error;
  u32 ntp_error_shift;
  u32 ntp_error_corr;
};

// The live timekeeper behind its sequence count; readers use only this copy.
struct tk_core_t {
  seqcount_t seq;
  timekeeper tk;
};
extern tk_core_t tk_core;
// The working copy that the tick's accumulation advances outside the count window.
extern timekeeper shadow_timekeeper;
extern raw_spinlock_t timekeeper_lock;
extern int timekeeping_suspended;
extern bool persistent_clock_exists;
extern u64 cycles_at_suspend;
cycle_t dummy_clock_read(clocksource* cs);

// A latched copy of a readout for readers in any context: two slots, the count's low bit
// says which one readers take.
struct tk_fast {
  u32 seq;
  tk_readout base[2];
};
extern tk_fast tk_fast_mono;
extern tk_fast tk_fast_raw;

// timekeeping_update's actions.
constexpr unsigned TK_UPD_CLEAR_NTP = 0x1;
constexpr unsigned TK_UPD_MIRROR = 0x2;
constexpr unsigned TK_UPD_CLOCK_SET = 0x4;
// Republishes the derived values of tk; the caller holds timekeeper_lock inside an odd
// count.
void timekeeping_update(timekeeper* tk, unsigned action);

// Called by the timekeeping core after every update, under its lock, and on a time-zone
// change.
void update_vsyscall(timekeeper* tk);
void update_vsyscall_tz();

}  // namespace krevo

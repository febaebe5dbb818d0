// The timekeeping core and the tick's accumulation: start-up from the persistent clock,
// setting and stepping the wall clock, the readers, and update_wall_time on a counter
// the test moves by known amounts.
#include <gtest/gtest.h>

#include <string>

#include "time_board.h"
#include "log_capture.h"

using namespace krevo;
using namespace time_test;

namespace {

constexpr u64 kSec = 1000000000;

KERNEL_TEST_ON(TimeBoard, Timekeeping, StartsFromThePersistentClock) {
  timespec64 now, boot;
  getnstimeofday64(&now);
  EXPECT_EQ(now.tv_sec, kBootSeconds);
  getboottime64(&boot);
  EXPECT_EQ(boot.tv_sec, kBootSeconds);
  EXPECT_TRUE(persistent_clock_exists);
  EXPECT_EQ(ktime_get(), 0);  // jiffies have not moved
  EXPECT_EQ(ktime_get_real(), static_cast<ktime_t>(now.tv_sec) * kSec + now.tv_nsec);
  EXPECT_EQ(get_seconds(), kBootSeconds);
  EXPECT_EQ(ktime_get_seconds(), 0);
  const timekeeper& tk = tk_core.tk;
  EXPECT_EQ(tk.offset_real, -ktime_set(tk.wall_to_mono.tv_sec, 0) - tk.wall_to_mono.tv_nsec);
  EXPECT_EQ(tk.next_leap_mono, KTIME_MAX);
  // The jiffies clock: one interval per jiffy.
  EXPECT_EQ(tk.interval_cycles, 1u);
  EXPECT_EQ(ktime_get_resolution_ns(), 1000000u);
  EXPECT_EQ(std::memcmp(&shadow_timekeeper, &tk_core.tk, sizeof(tk)), 0);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, BindingTheCounterGivesTheIntervalFigures) {
  bind_test_clock();
  const timekeeper& tk = tk_core.tk;
  EXPECT_EQ(tk.interval_cycles, 27000u);
  EXPECT_EQ(tk.interval_remainder, 10000);
  EXPECT_EQ(tk.interval_raw_ns, 999999u);
  EXPECT_EQ(tk.interval_snsec, 27000ull * 621378370);
  EXPECT_EQ(tk.ntp_error_shift, 8u);
  EXPECT_EQ(ktime_get_resolution_ns(), 37u);
  // 26,999 cycles are less than an interval: nothing is accumulated or published.
  ktime_t before = ktime_get();
  u32 seq = tk_core.seq.sequence;
  g_cycles = 26999;
  update_wall_time();
  EXPECT_EQ(tk_core.seq.sequence, seq);
  EXPECT_EQ(tk_core.tk.mono.cycle_last, 0u);
  // Readers still see the cycles.
  EXPECT_EQ(ktime_get() - before, static_cast<ktime_t>((26999ull * 621378370) >> 24));
  g_cycles = 27000;
  update_wall_time();
  EXPECT_EQ(tk_core.tk.mono.cycle_last, 27000u);
  EXPECT_EQ(tk_core.tk.raw_ts.tv_nsec, 999999);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, LongGapIsAccumulatedInChunks) {
  bind_test_clock();
  timespec64 start = {kBootSeconds, 500000000};
  ASSERT_EQ(do_settimeofday64(&start), 0);
  time_maxerror = 0;
  u64 raw0 = ktime_get_raw();
  ktime_t mono0 = ktime_get();
  g_cycles = 1000ull * 27000 + 5;  // 1000 intervals and a few cycles
  update_wall_time();
  const timekeeper& tk = tk_core.tk;
  EXPECT_EQ(tk.mono.cycle_last, 1000ull * 27000);
  EXPECT_EQ(tk.wall_sec, start.tv_sec + 1);
  // Raw time: 1000 truncated intervals.
  EXPECT_EQ(tk.raw_ts.tv_sec, 0);
  EXPECT_EQ(tk.raw_ts.tv_nsec, 999999000);
  EXPECT_EQ(ktime_get_raw() - static_cast<ktime_t>(raw0), 999999000 + ((5ull * 621378370) >> 24));
  // The monotonic clock moved by one second (and the few cycles), give or take the
  // rounding of the shifted nanoseconds.
  EXPECT_NEAR(static_cast<double>(ktime_get() - mono0), 1e9, 1000);
  EXPECT_EQ(time_maxerror, 500);  // one second's processing
  EXPECT_EQ(std::memcmp(&shadow_timekeeper, &tk_core.tk, sizeof(tk)), 0);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, SettingTheClockChecksTheTime) {
  bind_test_clock();
  g_cycles = 100ull * 27000000;  // 100 s of uptime
  update_wall_time();
  time_status = 0;  // synchronised, to see the clear
  struct Case {
    s64 sec;
    long nsec;
    int result;
  } cases[] = {
      {-1, 0, -EINVAL},
      {0, -1, -EINVAL},
      {0, 1000000000, -EINVAL},
      {9223372036, 0, -EINVAL},
      {50, 0, -EINVAL},  // before the uptime
      {200, 0, 0},
      {9223372035, 999999999, 0},
  };
  for (const Case& c : cases) {
    timespec64 before = current_kernel_time64();
    u32 set_seq = tk_core.tk.clock_set_seq;
    timespec64 ts = {c.sec, c.nsec};
    EXPECT_EQ(do_settimeofday64(&ts), c.result) << c.sec << " " << c.nsec;
    if (c.result == 0) {
      EXPECT_EQ(tk_core.tk.wall_sec, c.sec);
      EXPECT_EQ(tk_core.tk.offset_real, ktime_set(c.sec, c.nsec) - ktime_get());
    } else {
      EXPECT_EQ(tk_core.tk.wall_sec, before.tv_sec) << c.sec;
    }
    bool refused_early = c.result && c.sec != 50;
    // A refusal after the lock still clears NTP state and signals clock-was-set.
    EXPECT_EQ(tk_core.tk.clock_set_seq, set_seq + (refused_early ? 0 : 1)) << c.sec;
    if (!refused_early) EXPECT_TRUE(time_status & STA_UNSYNC);
    time_status = 0;
  }
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, InjectedOffsetsStepTheClock) {
  bind_test_clock();
  timespec64 ts = {0, 1000000000};
  u32 set_seq = tk_core.tk.clock_set_seq;
  EXPECT_EQ(timekeeping_inject_offset(&ts), -EINVAL);
  EXPECT_EQ(tk_core.tk.clock_set_seq, set_seq);  // refused before the lock
  ts = {-3600, 0};
  ktime_t mono = ktime_get();
  EXPECT_EQ(timekeeping_inject_offset(&ts), 0);
  EXPECT_EQ(tk_core.tk.wall_sec, kBootSeconds - 3600);
  EXPECT_EQ(ktime_get(), mono);  // monotonic time does not jump
  ts = {-static_cast<s64>(kBootSeconds), 0};  // would go before 1970 + uptime
  EXPECT_EQ(timekeeping_inject_offset(&ts), -EINVAL);
  EXPECT_EQ(tk_core.tk.wall_sec, kBootSeconds - 3600);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, LeapSecondInsertion) {
  bind_test_clock();
  // 23:59:58.5 UTC of the boot day, an insertion asked for.
  s64 midnight = kBootSeconds - kBootSeconds % 86400 + 86400;
  timespec64 ts = {midnight - 2, 500000000};
  ASSERT_EQ(do_settimeofday64(&ts), 0);
  time_status = STA_INS;
  time_state = TIME_OK;
  ktime_t mono0 = ktime_get();
  timespec64 wtm0 = tk_core.tk.wall_to_mono;
  LogCapture log;
  g_cycles += 27000000;  // to 23:59:59: the insertion is armed
  update_wall_time();
  EXPECT_EQ(time_state, TIME_INS);
  EXPECT_EQ(ntp_next_leap_sec, midnight);
  EXPECT_EQ(tk_core.tk.next_leap_mono, ktime_set(midnight, 0) - tk_core.tk.offset_real);
  // Past the instant but before the tick: timers already see the leap.
  g_cycles += 27000000 + 27;
  unsigned seq = ~0u;
  ktime_t real = 0, boot = 0, tai = 0;
  (void)ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
  EXPECT_EQ(real, tk_core.tk.offset_real - ktime_set(1, 0));
  u32 set_seq = tk_core.tk.clock_set_seq;
  update_wall_time();
  EXPECT_EQ(tk_core.tk.wall_sec, midnight - 1);  // 23:59:60 reads as 23:59:59 again
  EXPECT_EQ(tk_core.tk.tai_offset, 1);
  EXPECT_EQ(tk_core.tk.wall_to_mono.tv_sec, wtm0.tv_sec + 1);
  EXPECT_EQ(tk_core.tk.clock_set_seq, set_seq + 1);
  EXPECT_EQ(time_state, TIME_OOP);
  EXPECT_NE(log.text().find("Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos);
  EXPECT_NEAR(static_cast<double>(ktime_get() - mono0), 2e9 + 1000, 2);  // continuous
  EXPECT_EQ(tk_core.tk.offset_tai, tk_core.tk.offset_real + ktime_set(1, 0));
}

// The per-tick error between NTP's tick length and the clock's interval.
s64 tick_error() {
  const timekeeper& tk = tk_core.tk;
  s64 xinterval = static_cast<s64>(tk.interval_snsec) - (tk.ntp_error_corr ? static_cast<s64>(tk.interval_cycles) : 0);
  return static_cast<s64>(ntp_tick_length() >> tk.ntp_error_shift) - (xinterval + tk.interval_remainder);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, MultiplierFollowsTheTickLength) {
  bind_test_clock();
  const u32 nominal = tk_core.tk.mono.clock->mult;
  const u32 maxadj = tk_core.tk.mono.clock->maxadj;
  // 1% longer ticks: the multiplier rises, a power of two per tick, until the error per
  // tick lies within one interval, and never reaches nominal + 11%.
  tick_usec = 10100;
  ntp_update_frequency();
  tick_length = tick_length_base;
  for (int i = 0; i < 64; i++) {
    g_cycles += 27000;
    update_wall_time();
    EXPECT_LT(tk_core.tk.mono.mult, nominal + maxadj);
  }
  u32 last = tk_core.tk.mono.mult;
  s64 err = tick_error();
  EXPECT_GE(err, 0);
  EXPECT_LE(err, 27000);
  EXPECT_NEAR(static_cast<double>(last) / nominal, 1.01, 0.0001);

  // Far beyond 11%: the multiplier stops short of the limit.
  tick_usec = 11000;
  ntp_update_frequency();
  tick_length = tick_length_base * 2;
  for (int i = 0; i < 200; i++) {
    g_cycles += 27000;
    update_wall_time();
    // The frequency step stops short of the limit; the one-unit error correction may
    // add its unit on top.
    EXPECT_LE(tk_core.tk.mono.mult, nominal + maxadj);
  }
  EXPECT_GE(tk_core.tk.mono.mult, nominal + maxadj - 2);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, ErrorCorrectionOfOneUnit) {
  bind_test_clock();
  timekeeper& tk = tk_core.tk;
  const u32 nominal = tk.mono.mult;
  // At the nominal tick length the interval and its remainder make exactly one tick:
  // no frequency step and no error.
  g_cycles += 27000;
  update_wall_time();
  EXPECT_EQ(tk.ntp_error, 0);
  EXPECT_EQ(tk.mono.mult, nominal);
  // A positive error: the multiplier carries one unit more while it lasts.
  shadow_timekeeper.ntp_error = s64{1} << 40;
  g_cycles += 27000;
  update_wall_time();
  EXPECT_EQ(tk.ntp_error_corr, 1u);
  EXPECT_EQ(tk.mono.mult, nominal + 1);
  // The error no longer positive: the next tick takes the unit back.
  shadow_timekeeper.ntp_error = -(s64{1} << 40);
  g_cycles += 27000;
  update_wall_time();
  EXPECT_EQ(tk.ntp_error_corr, 0u);
  EXPECT_EQ(tk.mono.mult, nominal);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, FastReadersDuringAnUpdate) {
  bind_test_clock();
  g_cycles = 27000;
  update_wall_time();
  u64 t0 = ktime_get_mono_fast_ns();
  EXPECT_EQ(static_cast<ktime_t>(t0), ktime_get());
  EXPECT_EQ(static_cast<ktime_t>(ktime_get_raw_fast_ns()), ktime_get_raw());
  // A writer between the two latch steps: slot 1 still holds the old readout, which
  // readers take while the count is odd.
  tk_fast_mono.seq++;
  tk_fast_mono.base[0].base += 5 * kSec;  // half-written new data
  tk_fast_mono.base[0].cycle_last = 12345;
  EXPECT_EQ(ktime_get_mono_fast_ns(), t0);
  tk_fast_mono.seq++;
  const tk_readout& r = tk_fast_mono.base[0];
  EXPECT_EQ(ktime_get_mono_fast_ns(),
            static_cast<u64>(r.base) + (((g_cycles - r.cycle_last) * r.mult + r.nsec_shifted) >> r.shift));
  tk_fast_mono.base[0] = tk_fast_mono.base[1];
  EXPECT_EQ(ktime_get_mono_fast_ns(), t0);
  EXPECT_EQ(ktime_get_boot_fast_ns(), t0 + static_cast<u64>(tk_core.tk.offset_boot));
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, ReadersAgree) {
  bind_test_clock();
  g_cycles = 27000ull * 2500 + 13;
  update_wall_time();
  g_cycles += 999;
  timespec64 wall, mono, raw;
  getnstimeofday64(&wall);
  ktime_get_ts64(&mono);
  getrawmonotonic64(&raw);
  EXPECT_EQ(timespec64_to_ns(&mono), ktime_get());
  EXPECT_EQ(timespec64_to_ns(&wall), ktime_get_real());
  EXPECT_EQ(timespec64_to_ns(&raw), ktime_get_raw());
  EXPECT_EQ(ktime_get_boottime(), ktime_get());  // never suspended
  EXPECT_EQ(ktime_get_clocktai(), ktime_get_real());
  krevo::timeval tv;
  do_gettimeofday(&tv);
  EXPECT_EQ(tv.tv_sec, wall.tv_sec);
  EXPECT_EQ(tv.tv_usec, wall.tv_nsec / 1000);
  // The coarse readers stop at the last tick.
  timespec64 coarse = current_kernel_time64();
  EXPECT_LE(timespec64_compare(&coarse, &wall), 0);
  EXPECT_GT(timespec64_to_ns(&coarse), timespec64_to_ns(&wall) - 1000000);
  timespec64 mc = get_monotonic_coarse64();
  EXPECT_EQ(timespec64_to_ns(&mc), timespec64_to_ns(&coarse) - ktime_get_real() + ktime_get());
  EXPECT_EQ(ktime_get_seconds(), 2);
  EXPECT_EQ(ktime_mono_to_any(0, TK_OFFSET_REAL), tk_core.tk.offset_real);
  timekeeping_set_tai_offset(37);
  EXPECT_EQ(timekeeping_get_tai_offset(), 37);
  EXPECT_EQ(ktime_get_clocktai(), ktime_get_real() + ktime_set(37, 0));
  EXPECT_EQ(timekeeping_max_deferment(), g_test_cs.max_idle_ns);
  EXPECT_EQ(timekeeping_valid_for_hres(), 1);
}

KERNEL_TEST_ON(TimeBoard, Timekeeping, JiffiesAndTheTick) {
  EXPECT_EQ(jiffies, INITIAL_JIFFIES);
  EXPECT_EQ(jiffies_64, 4294667296ull);
  xtime_update(3);
  EXPECT_EQ(get_jiffies_64(), 4294667299ull);
  EXPECT_EQ(jiffies, static_cast<unsigned long>(4294667299ull));
  // The jiffies clock source drives timekeeping until booting ends.
  EXPECT_EQ(ktime_get(), 3000000);
  jiffies_64 = 0xFFFFFFFFull;
  unsigned long before = jiffies;
  xtime_update(2);
  EXPECT_EQ(jiffies, 1u);
  EXPECT_TRUE(time_after(jiffies, before));  // across the wrap
  EXPECT_EQ(get_jiffies_64(), 0x100000001ull);
}

}  // namespace

// The NTP clock discipline: adjtimex's checks and mode table, the tick length it sets,
// the single-shot slew, the phase-locked and frequency-locked loops steering a clock
// whose oscillator is off over simulated seconds, leap seconds at midnight, and the
// persistent-clock write that requeues itself while the clock is synchronised.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "time_board.h"
#include "log_capture.h"
#include "pending_work.h"
#include <krevo/cred.h>
#include <krevo/sched.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>

using namespace krevo;
using namespace time_test;

namespace {

using Timex = krevo::timex;  // the host's record of the same name stays out
constexpr u64 kNominalTick = (u64{1000000} << 32);  // 1 ms per interval, << 32

Timex modes(u32 m) {
  Timex t{};
  t.modes = m;
  return t;
}

int adj(Timex t) { return do_adjtimex(&t); }

// The clock synchronised: PLL on, nanosecond mode, the unsynchronised bit cleared.
void synchronise(long constant) {
  Timex t = modes(ADJ_STATUS | ADJ_NANO | ADJ_TIMECONST | ADJ_MAXERROR | ADJ_ESTERROR);
  t.status = STA_PLL;
  t.maxerror = t.esterror = 1000;
  t.constant = static_cast<s32>(constant);
  ASSERT_EQ(do_adjtimex(&t), TIME_OK);
}

}  // namespace

// Checks and clamps, each against what the record reads back; tick lengths against
// the arithmetic done by hand: tick 10100 µs is 1% longer (10,000 ns an interval), 500
// ppm is 500 ns an interval, "ntp_tick_adj=1000" makes every second 1000 ns longer.
KERNEL_TEST_ON(TimeBoard, Ntp, ModeTableAndTickLengths) {
  EXPECT_EQ(adj(modes(0)), TIME_ERROR) << "unsynchronised after start-up";
  EXPECT_EQ(tick_length_base, kNominalTick);
  struct Case {
    u32 modes;
    s32 tick, time_usec;
    int ret;
  };
  const Case cases[] = {
      {ADJ_ADJTIME, 0, 0, -EINVAL},          // the single-shot bit without the offset bit
      {ADJ_TICK, 0, 8999, -EINVAL},          {ADJ_TICK, 0, 11001, -EINVAL},
      {ADJ_TICK, 0, 9000, TIME_ERROR},       {ADJ_TICK, 0, 11000, TIME_ERROR},
      {ADJ_SETOFFSET, 0, 1000000, -EINVAL},  {ADJ_SETOFFSET, 0, -1, -EINVAL},
      {ADJ_SETOFFSET | ADJ_NANO, 0, 1000000000, -EINVAL},
      {ADJ_SETOFFSET | ADJ_NANO, 0, 999999999, TIME_ERROR},
  };
  for (const Case& c : cases) {
    Timex t = modes(c.modes);
    t.tick = c.tick ? c.tick : c.time_usec;
    t.time_usec = c.time_usec;
    EXPECT_EQ(do_adjtimex(&t), c.ret) << std::hex << c.modes << std::dec << " " << c.time_usec;
  }
  Timex t = modes(ADJ_TICK | ADJ_MICRO);
  t.tick = 10100;
  EXPECT_EQ(do_adjtimex(&t), TIME_ERROR);
  EXPECT_EQ(tick_length_base - kNominalTick, u64{10000} << 32);
  EXPECT_EQ(tick_nsec, 1010000u);
  EXPECT_EQ(t.tick, 10100);
  t = modes(ADJ_TICK);
  t.tick = 10000;
  (void)do_adjtimex(&t);

  // Frequency: 500 ppm, clamped beyond, read back in scaled ppm either way.
  for (s32 f : {32768000, 32768001, -32768000, -40000000}) {
    t = modes(ADJ_FREQUENCY);
    t.freq = f;
    (void)do_adjtimex(&t);
    EXPECT_EQ(t.freq, f > 0 ? 32768000 : -32768000) << f;
    s64 per_interval = static_cast<s64>(tick_length_base - kNominalTick) >> 32;
    EXPECT_EQ(per_interval, f > 0 ? 500 : -500) << f;
  }
  t = modes(ADJ_FREQUENCY);
  t.freq = 65536;  // 1 ppm
  (void)do_adjtimex(&t);
  EXPECT_EQ(t.freq, 65536);
  EXPECT_EQ(time_freq, s64{1000} << 32);

  // The time constant: +4 in microsecond mode, at most 10.
  for (auto [in, stored] : {std::pair{12, 10}, std::pair{3, 7}, std::pair{-9, 0}}) {
    t = modes(ADJ_TIMECONST | ADJ_MICRO);
    t.constant = in;
    (void)do_adjtimex(&t);
    EXPECT_EQ(t.constant, stored) << in;
  }
  EXPECT_EQ(t.tolerance, 32768000);
  EXPECT_EQ(t.precision, 1);

  // The boot option: 1000 ns more every second.
  t = modes(ADJ_FREQUENCY);
  t.freq = 0;
  (void)do_adjtimex(&t);
  char arg[] = "1000";
  EXPECT_EQ(ntp_tick_adj_setup(arg), 1);
  char bad[] = "12x";
  EXPECT_EQ(ntp_tick_adj_setup(bad), -EINVAL);
  ntp_update_frequency();
  EXPECT_EQ(tick_length_base * 1000, (u64{1000000000} << 32) + (u64{1000} << 32));
  char hex[] = "-0x10";
  EXPECT_EQ(ntp_tick_adj_setup(hex), 1);
  EXPECT_EQ(ntp_tick_adj, -(s64{16} << 32));
}

// The single-shot slew: 1,200 µs applied at 500, 500 and 200 µs over three seconds; the
// read-only form returns what remains without changing it, and needs no privilege.
KERNEL_TEST_ON(TimeBoard, Ntp, SingleShotSlew) {
  Timex t = modes(ADJ_OFFSET_SINGLESHOT);
  t.offset = 1200;
  EXPECT_EQ(do_adjtimex(&t), TIME_ERROR);
  EXPECT_EQ(t.offset, 0) << "the previous slew";
  const s64 expect[] = {500, 500, 200, 0};
  for (int s = 0; s < 4; s++) {
    (void)second_overflow(kBootSeconds + s);
    // 500 µs a second is 500 ns an interval.
    EXPECT_EQ(static_cast<s64>(tick_length - tick_length_base) >> 32, expect[s]) << s;
    if (s == 0) {
      krevo::cred unprivileged = init_cred;
      unprivileged.cap_effective = krevo::CAP_EMPTY_SET;
      current->cred = current->real_cred = &unprivileged;
      Timex r = modes(ADJ_OFFSET_SS_READ);
      EXPECT_EQ(do_adjtimex(&r), TIME_ERROR);
      EXPECT_EQ(r.offset, 700);
      Timex w = modes(ADJ_OFFSET_SINGLESHOT);
      w.offset = 5;
      EXPECT_EQ(do_adjtimex(&w), -EPERM);
      EXPECT_EQ(adj(modes(0)), TIME_ERROR) << "a plain read needs no privilege";
      current->cred = current->real_cred = nullptr;
      EXPECT_EQ(time_adjust, 700);
    }
  }
  // Negative: the other way.
  t = modes(ADJ_OFFSET_SINGLESHOT);
  t.offset = -600;
  (void)do_adjtimex(&t);
  (void)second_overflow(kBootSeconds + 10);
  EXPECT_EQ(static_cast<s64>(tick_length - tick_length_base) >> 32, -500);
  (void)second_overflow(kBootSeconds + 11);
  EXPECT_EQ(static_cast<s64>(tick_length - tick_length_base) >> 32, -100);
}

namespace {

// A clock whose 27 MHz oscillator runs `ppm` fast (kernel time gains that much), steered by a daemon that measures the
// offset to true time every `poll` seconds and hands it in. Returns the frequency the
// kernel settled on (scaled ppm) and the last offset (ns).
struct Loop {
  s64 freq_scaled_ppm;
  s64 last_offset_ns;
};

Loop steer(double ppm, int poll, int updates, u32 extra_modes) {
  bind_test_clock();
  // The oscillator counts 27e6 × (1 + ppm) cycles a true second.
  const double true_hz = 27e6 * (1 + ppm * 1e-6);
  const u64 step = 2700000;  // 100 ms of counted cycles
  ktime_t real0 = ktime_get_real();
  u64 cycles0 = g_cycles;
  s64 offset = 0;
  for (int u = 0; u < updates; u++) {
    for (int i = 0; i < poll * 10; i++) {
      g_cycles += step;
      update_wall_time();
    }
    double true_ns = static_cast<double>(g_cycles - cycles0) / true_hz * 1e9;
    offset = static_cast<s64>(std::llround(true_ns)) - (ktime_get_real() - real0);
    Timex t = modes(ADJ_OFFSET | ADJ_NANO | extra_modes);
    t.offset = static_cast<s32>(offset);
    t.status = STA_PLL | STA_FLL;
    (void)do_adjtimex(&t);
  }
  Timex r = modes(0);
  (void)do_adjtimex(&r);
  return {r.freq, offset};
}

}  // namespace

// The loops pull a clock that runs 50 ppm fast back to true time: the frequency they
// settle on is -50 ppm (to a tenth of a ppm) and the offset comes near zero.
KERNEL_TEST_ON(TimeBoard, Ntp, PhaseLockedLoopConverges) {
  synchronise(0);
  Loop l = steer(50, 4, 150, 0);
  // Kernel time runs (1 + 50 ppm)(1 + f) as fast as true time: f = -49.9975 ppm.
  EXPECT_NEAR(static_cast<double>(l.freq_scaled_ppm) / 65536.0, -50.0 / (1 + 50e-6), 0.1);
  EXPECT_LT(std::llabs(l.last_offset_ns), 20000);
  EXPECT_FALSE(time_status & 0x4000) << "short intervals: PLL";
}

KERNEL_TEST_ON(TimeBoard, Ntp, FrequencyLockedLoopConverges) {
  synchronise(4);
  Timex t = modes(ADJ_STATUS);
  t.status = STA_PLL | 0x0008;  // FLL
  ASSERT_EQ(do_adjtimex(&t), TIME_OK);
  Loop l = steer(-30, 256, 12, ADJ_STATUS);
  EXPECT_TRUE(time_status & 0x4000) << "FLL in use";
  EXPECT_NEAR(static_cast<double>(l.freq_scaled_ppm) / 65536.0, 30.0 / (1 - 30e-6), 0.1);
}

// A leap second inserted at midnight under the NTP state machine: armed on the first
// second after the request, the notice at midnight, 23:59:59 repeated, TAI one more;
// adjtimex before the tick has applied it already reports it. A deletion skips
// 23:59:59.
KERNEL_TEST_ON(TimeBoard, Ntp, LeapSecondsAtMidnight) {
  bind_test_clock();
  s64 midnight = kBootSeconds - kBootSeconds % 86400 + 86400;
  timespec64 late = {midnight - 3, 500000000};  // 23:59:57.5 UTC
  ASSERT_EQ(do_settimeofday64(&late), 0);
  synchronise(0);
  Timex t = modes(ADJ_STATUS);
  t.status = STA_PLL | STA_INS;
  ASSERT_EQ(do_adjtimex(&t), TIME_OK);
  s32 tai0 = tk_core.tk.tai_offset;
  LogCapture log;
  g_cycles += 27000000;  // 23:59:58.5: armed
  update_wall_time();
  EXPECT_EQ(time_state, TIME_INS);
  EXPECT_EQ(ntp_next_leap_sec, midnight);
  g_cycles += 27000000;  // 23:59:59.5
  update_wall_time();
  EXPECT_EQ(tk_core.tk.wall_sec, midnight - 1);
  // Past midnight before the tick has applied the leap: the caller already sees it.
  g_cycles += 27000000;
  Timex r = modes(0);
  EXPECT_EQ(do_adjtimex(&r), TIME_OOP);
  EXPECT_EQ(r.time_sec, static_cast<s32>(midnight - 1)) << "23:59:60 reads as 23:59:59";
  EXPECT_EQ(r.tai, tai0 + 1);
  update_wall_time();
  EXPECT_EQ(tk_core.tk.wall_sec, midnight - 1) << "the second repeated";
  EXPECT_EQ(tk_core.tk.tai_offset, tai0 + 1);
  EXPECT_EQ(time_state, TIME_OOP);
  EXPECT_NE(log.text().find("Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos) << log.text();
  g_cycles += 27000000;
  update_wall_time();
  EXPECT_EQ(time_state, TIME_WAIT);
  EXPECT_EQ(tk_core.tk.wall_sec, midnight);

  // A deletion: 23:59:59 never shows.
  t = modes(ADJ_STATUS);
  t.status = STA_PLL;
  (void)do_adjtimex(&t);  // the insertion request withdrawn
  g_cycles += 27000000;
  update_wall_time();
  EXPECT_EQ(time_state, TIME_OK);
  s64 next_midnight = midnight + 86400;
  late = {next_midnight - 3, 500000000};
  ASSERT_EQ(do_settimeofday64(&late), 0);
  synchronise(0);
  t = modes(ADJ_STATUS);
  t.status = STA_PLL | STA_DEL;
  ASSERT_EQ(do_adjtimex(&t), TIME_OK);
  g_cycles += 27000000;  // 23:59:58.5: armed for the last second of the day
  update_wall_time();
  EXPECT_EQ(time_state, TIME_DEL);
  EXPECT_EQ(ntp_next_leap_sec, next_midnight - 1);
  g_cycles += 27000000;
  update_wall_time();
  EXPECT_EQ(tk_core.tk.wall_sec, next_midnight) << "23:59:59 skipped";
  EXPECT_EQ(time_state, TIME_WAIT);
  EXPECT_NE(log.text().find("Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos) << log.text();

  // Switching the PLL off drops a pending leap.
  t = modes(ADJ_STATUS);
  t.status = STA_PLL;
  (void)do_adjtimex(&t);
  g_cycles += 27000000;
  update_wall_time();
  EXPECT_EQ(time_state, TIME_OK);
  t.status = STA_PLL | STA_INS;
  (void)do_adjtimex(&t);
  g_cycles += 27000000;
  update_wall_time();
  EXPECT_EQ(time_state, TIME_INS);
  t.status = 0;
  (void)do_adjtimex(&t);
  EXPECT_EQ(time_state, TIME_OK);
  EXPECT_EQ(ntp_next_leap_sec, TIME64_MAX);
  EXPECT_FALSE(time_status & STA_UNSYNC) << "the new status alone says";
}

// The persistent-clock write: queued by every adjtimex; while synchronised it writes
// (the board has no clock to write: -ENODEV) and requeues itself about 659 s later;
// unsynchronised, it stops.
KERNEL_TEST_ON(TimeBoard, Ntp, PersistentClockSyncRequeuesWhileSynchronised) {
  init_timers();
  bind_test_clock();
  delayed_work* w = ntp_sync_cmos_work();
  (void)adj(modes(0));  // unsynchronised: runs and stops
  EXPECT_TRUE(work_pending(&w->work));
  EXPECT_GE(krevo_test::run_pending_work(), 1u);
  EXPECT_FALSE(work_pending(&w->work));
  EXPECT_FALSE(timer_pending(&w->timer));

  // Synchronised, away from the half second: not written, tried again at the next one.
  g_cycles += 27000000 / 10;  // x.1 s
  update_wall_time();
  synchronise(0);
  EXPECT_GE(krevo_test::run_pending_work(), 1u);
  ASSERT_TRUE(timer_pending(&w->timer));
  long delay = static_cast<long>(w->timer.expires - jiffies);
  EXPECT_GE(delay, 399);
  EXPECT_LE(delay, 401);
  EXPECT_TRUE(cancel_delayed_work_sync(w));

  // At the half second: the write finds no clock (-ENODEV), which counts as done: the
  // next write in 659 s and a little less than a second.
  g_cycles += 27000000 * 4 / 10;  // x.5 s
  update_wall_time();
  (void)adj(modes(0));
  EXPECT_GE(krevo_test::run_pending_work(), 1u);
  ASSERT_TRUE(timer_pending(&w->timer));
  delay = static_cast<long>(w->timer.expires - jiffies);
  EXPECT_GE(delay, 659998);
  EXPECT_LE(delay, 660001);
  EXPECT_TRUE(cancel_delayed_work_sync(w));
}

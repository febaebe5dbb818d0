// The 27 MHz wake-up timer and the peripheral timers on the board clock.
#include <gtest/gtest.h>

#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include "krevo_test.h"
#include "sim/devices.h"

using namespace krevo;

namespace {

constexpr u32 WK_EVENT = 0x10408E80, WK_COUNTER = 0x10408E84, WK_ALARM = 0x10408E88,
              WK_PRESCALER = 0x10408E8C, WK_PRESCALER_VAL = 0x10408E90;
constexpr u32 TIMER0_CTRL = 0x1040668C, TIMER0_COUNT = 0x1040669C;
constexpr u32 kRef = 27000000;

u32 rd(u32 phys) { return hw_io_read(phys, 4); }
void wr(u32 phys, u32 v) { hw_io_write(phys, 4, v); }

sim::Settings virtual_board(unsigned cpu_mhz = 810) {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  s.cpu_mhz = cpu_mhz;
  return s;
}

// The wake-up timer as the platform code reads it: seconds and ticks, retried while
// the prescaler value is out of range.
struct Stamp { u32 sec, ticks; };
Stamp wktmr_read() {
  u32 sec, val;
  do {
    sec = rd(WK_COUNTER);
    val = rd(WK_PRESCALER_VAL);
  } while (val >= kRef);
  return {sec, kRef - val};
}
u32 wktmr_elapsed(Stamp t) {
  Stamp now = wktmr_read();
  if (t.ticks < now.ticks) return (now.sec - t.sec) * kRef + (now.ticks - t.ticks);
  return (now.sec - t.sec - 1) * kRef + (kRef + now.ticks - t.ticks);
}

TEST(WakeTimer, CountMeasuredAgainstTheWakeUpTimerGivesTheProcessorClock) {
  // The start-up measurement: Count over 540,000 ticks (20 ms) of the wake-up timer
  // is half the processor clock.
  for (unsigned mhz : {810u, 600u}) {
    SCOPED_TRACE(mhz);
    krevo_test::KernelEnv env(virtual_board(mhz));
    env.run([&] {
      wr(WK_PRESCALER, (rd(WK_PRESCALER) & 0xFE000000u) | kRef);
      wr(WK_COUNTER, 0);
      Stamp start = wktmr_read();
      write_c0_count(0);
      while (wktmr_elapsed(start) < 540000) {
      }
      u32 n = read_c0_count();
      u64 expect = static_cast<u64>(mhz) * 1000000 / 2 / 50;
      EXPECT_GE(n, expect);
      EXPECT_LT(n, expect + 1000);  // one loop's worth of reads
      EXPECT_EQ(n * 100 / 1000000, mhz);
    });
  }
}

TEST(WakeTimer, SecondsAndTicksFollowThePrescaler) {
  krevo_test::KernelEnv env(virtual_board());
  sim::Clock& clock = env.board().clock();
  env.run([&] {
    EXPECT_EQ(rd(WK_PRESCALER), kRef);  // as the firmware leaves it
    wr(WK_PRESCALER, 0xFE000000u | kRef);
    EXPECT_EQ(rd(WK_PRESCALER), 0xFE000000u | kRef);  // upper bits kept
    wr(WK_COUNTER, 5);
    clock.charge(3000000000ull);  // 3 s
    Stamp s = wktmr_read();
    EXPECT_EQ(s.sec, 8u);
    EXPECT_LT(s.ticks, 27000u);  // the few reads since cost well under 1 ms
    // Writing the prescaler keeps the count and starts a new step.
    wr(WK_PRESCALER, 27000);  // one step per millisecond
    EXPECT_EQ(rd(WK_COUNTER), 8u);
    clock.charge(2500000);
    EXPECT_EQ(rd(WK_COUNTER), 10u);
    u32 v = rd(WK_PRESCALER_VAL);
    EXPECT_GE(v, 27000u - 13500 - 100);
    EXPECT_LE(v, 27000u - 13500);
  });
}

TEST(WakeTimer, CounterAndPrescalerValueReadAsACoherentPair) {
  // With a short step, many read pairs straddle a step; every pair must still give a
  // time that never goes back.
  krevo_test::KernelEnv env(virtual_board());
  env.run([&] {
    const u32 step = 50;
    wr(WK_PRESCALER, step);
    wr(WK_COUNTER, 0);
    u64 last = 0;
    for (int i = 0; i < 20000; i++) {
      u32 sec = rd(WK_COUNTER);
      u32 val = rd(WK_PRESCALER_VAL);
      ASSERT_GE(val, 1u);
      ASSERT_LE(val, step);
      u64 t = static_cast<u64>(sec) * step + (step - val);
      ASSERT_GE(t, last) << "pair " << i;
      last = t;
    }
    EXPECT_GT(last, 20000u * 6);  // each pair costs several ticks of board time
  });
}

TEST(WakeTimer, AlarmRaisesTheEventWhenTheCounterStepsToIt) {
  krevo_test::KernelEnv env(virtual_board());
  sim::Clock& clock = env.board().clock();
  sim::L2Intc& pm = sim::pm_l2(env.board());
  env.run([&] {
    wr(WK_PRESCALER, 27000);  // 1 ms steps
    wr(WK_EVENT, 1);
    wr(WK_COUNTER, 0);
    u64 t0 = clock.now_ns();
    wr(WK_ALARM, 5);
    clock.charge(4990000 - (clock.now_ns() - t0));
    EXPECT_EQ(rd(WK_EVENT), 0u);
    EXPECT_EQ(pm.status(0) & 0x8, 0u);
    clock.charge(20000);
    EXPECT_EQ(rd(WK_COUNTER), 5u);
    EXPECT_EQ(rd(WK_EVENT), 1u);
    EXPECT_EQ(pm.status(0) & 0x8, 0x8u);
    // Cleared by writing 1; stays clear while the counter moves past the alarm.
    wr(WK_EVENT, 1);
    EXPECT_EQ(rd(WK_EVENT), 0u);
    clock.charge(5000000);
    EXPECT_EQ(rd(WK_EVENT), 0u);
    // An alarm equal to the current count does not fire: only a step to it does.
    wr(WK_ALARM, rd(WK_COUNTER));
    clock.charge(3000000);
    EXPECT_EQ(rd(WK_EVENT), 0u);
    wr(WK_ALARM, rd(WK_COUNTER) + 1);
    clock.charge(1500000);
    EXPECT_EQ(rd(WK_EVENT), 1u);
  });
}

TEST(WakeTimer, WaitingProcessorWakesAtTheAlarm) {
  // A processor that waits with only the always-on block's line enabled sleeps until
  // the alarm: the virtual clock jumps to it.
  krevo_test::KernelEnv env(virtual_board());
  sim::Clock& clock = env.board().clock();
  env.run([&] {
    wr(WK_PRESCALER, kRef);
    wr(WK_EVENT, 1);
    wr(WK_COUNTER, 0);
    wr(WK_ALARM, 2);
    wr(0x10408448, 0x8);                 // PM level-2: clear, then unmask the timer
    wr(0x10408454, 0x8);
    wr(0x10411400 + 0x24 + 4, 1u << 18);  // level-1 source 51 unmasked on thread 0
    write_c0_status(ST0_CU0 | 0x400);     // IM2 only, interrupts off
    u64 before = clock.now_ns();
    EXPECT_LT(before, 1000000u);
    hw_wait();
    EXPECT_GE(clock.now_ns(), 2000000000u);
    EXPECT_LT(clock.now_ns(), 2001000000u);
    EXPECT_TRUE(read_c0_cause() & 0x400);
    EXPECT_EQ(rd(WK_EVENT), 1u);
    EXPECT_EQ(rd(0x10408440) & ~rd(0x1040844C), 0x8u);
    // Acknowledge at the timer and the level-2 block: the line drops.
    wr(WK_EVENT, 1);
    wr(0x10408448, 0x8);
    EXPECT_FALSE(read_c0_cause() & 0x400);
    write_c0_status(ST0_CU0);
  });
}

TEST(WakeTimer, WaitEndsAtCompareOnEitherClock) {
  // `wait` with only the count/compare line enabled returns once Count reaches
  // Compare, under the host clock as under the virtual one.
  for (sim::Clock::Mode mode : {sim::Clock::Mode::Host, sim::Clock::Mode::Virtual}) {
    sim::Settings s = virtual_board();
    s.clock = mode;
    krevo_test::KernelEnv env(s);
    env.run([&] {
      write_c0_status(ST0_CU0 | 0x8000);  // IM7 only, interrupts off
      u32 start = read_c0_count();
      write_c0_compare(start + 405000);  // 1 ms ahead
      hw_wait();
      EXPECT_TRUE(read_c0_cause() & 0x8000);
      EXPECT_GE(read_c0_count() - start, 405000u);
      write_c0_compare(read_c0_count() - 1);  // acknowledge, far away
      write_c0_status(ST0_CU0);
    });
  }
}

TEST(TimerBlock, TimerZeroCountsTheReferenceAndWraps) {
  krevo_test::KernelEnv env(virtual_board());
  sim::Clock& clock = env.board().clock();
  env.run([&] {
    EXPECT_EQ(rd(TIMER0_COUNT), 0u);
    wr(TIMER0_CTRL, 0);
    wr(TIMER0_CTRL, 0xBFFFFFFF);  // enable, counting from 0 up to 0x3FFFFFFF
    EXPECT_EQ(rd(TIMER0_CTRL), 0xBFFFFFFFu);
    u32 a = rd(TIMER0_COUNT) & 0x3FFFFFFF;
    EXPECT_LT(a, 27u);
    clock.charge(1000000);
    u32 b = rd(TIMER0_COUNT) & 0x3FFFFFFF;
    EXPECT_GE(b - a, 27000u);
    EXPECT_LT(b - a, 27030u);
    // Stopping freezes the count; enabling again starts from 0.
    wr(TIMER0_CTRL, 0x3FFFFFFF);
    u32 frozen = rd(TIMER0_COUNT);
    clock.charge(1000000);
    EXPECT_EQ(rd(TIMER0_COUNT), frozen);
    wr(TIMER0_CTRL, 0x80000000u | 99);  // terminal count 99
    for (int i = 0; i < 200; i++) ASSERT_LE(rd(TIMER0_COUNT), 99u);
    // The other three timers are separate.
    EXPECT_EQ(rd(TIMER0_CTRL + 4), 0u);
    EXPECT_EQ(rd(TIMER0_COUNT + 4), 0u);
  });
}

TEST(TimerBlock, BusyWaitsOnTimersFinishOnTheVirtualClock) {
  // Loops that only read a timer register, with no other poll point, still finish:
  // each read costs board time.
  krevo_test::KernelEnv env(virtual_board());
  sim::Clock& clock = env.board().clock();
  env.run([&] {
    u64 t0 = clock.now_ns();
    wr(TIMER0_CTRL, 0);
    wr(TIMER0_CTRL, 0xBFFFFFFF);
    u32 target = (rd(TIMER0_COUNT) & 0x3FFFFFFF) + 27000;  // 1 ms
    unsigned reads = 0;
    while ((rd(TIMER0_COUNT) & 0x3FFFFFFF) < target) reads++;
    EXPECT_GE(clock.now_ns() - t0, 1000000u);
    EXPECT_LT(clock.now_ns() - t0, 1010000u);
    EXPECT_GT(reads, 100u);

    // The wake-up timer's seconds counter changing, with 1 ms steps.
    wr(WK_PRESCALER, 27000);
    u32 s = rd(WK_COUNTER);
    while (rd(WK_COUNTER) == s) {
    }
    // And Count alone: reading it moves the clock too.
    u32 c0 = read_c0_count();
    while (read_c0_count() - c0 < 405000) {  // 1 ms at 405 MHz
    }
  });
}

}  // namespace

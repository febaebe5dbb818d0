// The tick: choosing tick devices and the do-timer CPU, the periodic tick emulated on a
// one-shot device, the switch to high-resolution mode, tick emulation with its jiffies
// advance and skew, and both processors ticking at 1000 Hz across the jiffies wrap.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include "../sched/sched_support.h"
#include <krevo/clockchips.h>
#include <krevo/clocksource.h>
#include <krevo/hrtimer.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/sched_clock.h>
#include <krevo/tick.h>
#include <krevo/timekeeper_internal.h>
#include <krevo/timekeeping.h>
#include "../../kernel/time/tick-internal.h"
#include "log_capture.h"
#include "asm/time.h"

using namespace krevo;
using namespace sched_test;
using krevo_test::KernelEnv;

namespace {

constexpr s64 kPeriod = 1000000;

// Both CPUs are in high-resolution mode with their tick timers queued (a CPU marks its
// base active before it sets its tick timer up, which starts from a blank record).
bool both_emulate_the_tick() {
  for (unsigned cpu = 0; cpu < 2; cpu++)
    if (!hrtimer_base_of(cpu)->hres_active || !hrtimer_is_queued(&tick_get_tick_sched(cpu)->sched_timer)) return false;
  return true;
}

// Interrupts off, wait for the next one, take it.
void wait_once() {
  local_irq_disable();
  hw_wait();
  local_irq_enable();
}

void switch_to_wktmr() {
  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  ASSERT_TRUE(timekeeping_valid_for_hres());
}

struct TickBoard {
  KernelEnv e{virtual_board()};
  TickBoard() {
    e.run([this] {
      boot_scheduler(e, 1);
      hrtimers_init();
      timekeeping_init();
      (void)init_jiffies_clocksource();
    });
  }
  KernelEnv& env() { return e; }
};

int stub_next_event(unsigned long, clock_event_device*) { return 0; }

void make_device(clock_event_device* d, unsigned cpu) {
  *d = {};
  d->name = "stub";
  d->features = CLOCK_EVT_FEAT_ONESHOT;
  d->rating = 100;
  d->irq = -1;
  d->cpumask = cpumask_of(cpu);
  d->set_next_event = stub_next_event;
}

}  // namespace

// A one-shot device behind by 3.5 periods runs the tick for each missed period when the
// clock source keeps time by itself, and programs the next whole period.
KERNEL_TEST_ON(TickBoard, Tick, PeriodicEmulationCountsMissedTicks) {
  switch_to_wktmr();
  static clock_event_device dev;
  make_device(&dev, 0);
  clockevents_config_and_register(&dev, 1000000000, 1000, 0x7FFFFFFF);
  ASSERT_EQ(tick_do_timer_cpu, 0);
  ASSERT_EQ(dev.event_handler, tick_handle_periodic);
  // The clock notice would switch the CPU to high resolution at its next tick.
  tick_get_tick_sched(0)->check_clocks = 0;
  while (ktime_get() < 20 * kPeriod) (void)read_c0_count();
  ktime_t now = ktime_get();
  ktime_t t = now - 3 * kPeriod - kPeriod / 2;
  dev.next_event = t;
  tick_next_period = t + kPeriod;
  u64 j0 = get_jiffies_64();
  local_irq_disable();
  dev.event_handler(&dev);
  local_irq_enable();
  EXPECT_EQ(get_jiffies_64() - j0, 4u) << "T, T+1, T+2 and T+3 periods";
  EXPECT_EQ(dev.next_event, t + 4 * kPeriod);
}

// In high-resolution mode one run after 2.5 periods advances jiffies by 2 and keeps the
// half period for the next run.
KERNEL_TEST_ON(TickBoard, Tick, EmulatedTickAdvancesWholePeriods) {
  tick_do_timer_cpu = 0;
  tick_period = kPeriod;
  tick_sched* ts = tick_get_tick_sched(0);
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;
  ktime_t now = ktime_get();
  last_jiffies_update = now - 2 * kPeriod - kPeriod / 2;
  ktime_t before = last_jiffies_update;
  hrtimer_set_expires(&ts->sched_timer, now);
  u64 j0 = get_jiffies_64();
  EXPECT_EQ(tick_sched_timer(&ts->sched_timer), HRTIMER_RESTART);
  EXPECT_EQ(get_jiffies_64() - j0, 2u);
  EXPECT_EQ(last_jiffies_update - before, 2 * kPeriod);
  EXPECT_EQ(tick_next_period, last_jiffies_update + kPeriod);
  EXPECT_GT(hrtimer_get_expires(&ts->sched_timer), now);
}

KERNEL_TEST_ON(TickBoard, Tick, OneShotChangeIsAnsweredOncePerNotice) {
  static clock_event_device dev;
  make_device(&dev, 0);
  clockevents_config_and_register(&dev, 1000000000, 1000, 0x7FFFFFFF);
  // Jiffies-based time: not yet.
  EXPECT_EQ(tick_check_oneshot_change(0), 0);
  switch_to_wktmr();  // notifies every CPU
  EXPECT_EQ(tick_check_oneshot_change(0), 1);
  EXPECT_EQ(tick_check_oneshot_change(0), 0);
  tick_clock_notify();
  EXPECT_EQ(tick_check_oneshot_change(1), 0) << "high resolution disabled";
  EXPECT_EQ(tick_check_oneshot_change(0), 0);

  // Stopping and restarting the device through the tick's programming.
  EXPECT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), 0);
  EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
  EXPECT_EQ(clockevent_get_state(&dev), CLOCK_EVT_STATE_ONESHOT) << "no stop callback: stays";
  dev.set_state_oneshot_stopped = [](clock_event_device*) { return 0; };
  EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
  EXPECT_EQ(clockevent_get_state(&dev), CLOCK_EVT_STATE_ONESHOT_STOPPED);
  EXPECT_EQ(tick_program_event(ktime_get() + kPeriod, 0), 0);
  EXPECT_EQ(clockevent_get_state(&dev), CLOCK_EVT_STATE_ONESHOT);
}

KERNEL_TEST_ON(TickBoard, Tick, SwitchRefusalsAreLogged) {
  LogCapture log;
  EXPECT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), -EINVAL);
  EXPECT_NE(log.text().find("Clockevents: could not switch to one-shot mode: no tick device\n"), std::string::npos)
      << log.text();
}

// Both processors: the first registration keeps jiffies; each CPU ticks on its
// Count/Compare device (one jiffy a periodic tick on the do-timer CPU), jiffies, the
// jiffies-based clocks and the scheduler clock run on across the 32-bit wrap, and both
// switch to high resolution once the wake-up timer is the clock source, the emulated
// ticks skewed by a quarter period.
TEST(TickBoth, PeriodicAcrossTheWrapThenHighResolution) {
  KernelEnv env(virtual_board());
  constexpr u64 kStart = 0x100000000ull - 50;  // 50 ticks before the wrap
  volatile int phase = 0, cpu1_ready = 0, cpu1_done = 0;
  env.run([&] {
    boot_scheduler(env, 2);
    jiffies_64 = kStart;
    sched_skew_tick = 1;
    EXPECT_EQ(start_tick(), 0);
    EXPECT_EQ(tick_do_timer_cpu, 0);
  });
  env.run_both(
      [&] {
        while (!cpu1_ready) cpu_relax();
        enable_irqs(kImSoft | kImTimer);
        EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
        u64 s0 = sched_clock();
        ktime_t m0 = ktime_get();
        unsigned long j32 = jiffies;
        u64 j = get_jiffies_64();
        unsigned long irq0 = kstat_irqs_cpu(136, 0);
        while (get_jiffies_64() < j + 100) {
          EXPECT_EQ(sched_clock() % kPeriod, 0u);
          wait_once();
        }
        EXPECT_EQ(kstat_irqs_cpu(136, 0) - irq0, 100u) << "one jiffy a periodic tick";
        EXPECT_LT(jiffies, j32) << "the 32-bit count wrapped";
        EXPECT_TRUE(time_after(jiffies, j32));
        u64 dj = get_jiffies_64() - j;
        EXPECT_EQ(sched_clock() - s0, dj * kPeriod);
        EXPECT_EQ(ktime_get() - m0, static_cast<ktime_t>(dj * kPeriod));
        switch_to_wktmr();
        while (!both_emulate_the_tick()) wait_once();
        phase = 1;
        EXPECT_EQ(hrtimer_resolution, 1u);
        EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
        phase = 2;
        while (!cpu1_done) wait_once();
        local_irq_disable();
      },
      [&] {
        boot_secondary();
        (void)hrtimers_prepare_cpu(1);
        EXPECT_EQ(r4k_clockevent_init(), 0);
        EXPECT_EQ(tick_do_timer_cpu, 0) << "the second device does not take the duty";
        enable_irqs(kImSoft | kImTimer);
        cpu1_ready = 1;
        while (phase < 1) wait_once();
        while (phase < 2) wait_once();
        cpu1_done = 1;
        local_irq_disable();
      });
  env.run([&] {
    // The emulated ticks lie a quarter period apart.
    ktime_t e0 = hrtimer_get_expires(&tick_get_tick_sched(0)->sched_timer);
    ktime_t e1 = hrtimer_get_expires(&tick_get_tick_sched(1)->sched_timer);
    EXPECT_EQ(((e1 - e0) % kPeriod + kPeriod) % kPeriod, 250000);
    EXPECT_EQ(tick_get_device(1)->mode, TICKDEV_MODE_ONESHOT);
  });
}

namespace {

// Ticks per CPU and jiffies over a span of board time.
struct TickSpan {
  u64 jiffies;
  unsigned long irqs[2];
  std::uint64_t board_ns;
};

TickSpan tick_span(KernelEnv& env) {
  return {get_jiffies_64(), {kstat_irqs_cpu(136, 0), kstat_irqs_cpu(136, 1)}, env.board().clock().now_ns()};
}

// Waits (taking interrupts) until `ms` jiffies have passed from a jiffies edge, then
// checks the rate: 1000 jiffies and 1000 interrupts on each CPU per board second.
void expect_1000hz(KernelEnv& env, u64 ms, const char* what) {
  u64 j = get_jiffies_64();
  while (get_jiffies_64() == j) wait_once();
  TickSpan a = tick_span(env);
  while (get_jiffies_64() < a.jiffies + ms) wait_once();
  TickSpan b = tick_span(env);
  EXPECT_EQ(b.jiffies - a.jiffies, ms) << what;
  // The span starts and ends on jiffies edges. Periodic ticks on the jiffies clock are
  // each programmed from the last jiffy, so they run late by the handler's time: 0.1%.
  EXPECT_NEAR(static_cast<double>(b.board_ns - a.board_ns), ms * 1e6, ms * 1e3) << what;
  for (unsigned cpu = 0; cpu < 2; cpu++)
    EXPECT_NEAR(static_cast<double>(b.irqs[cpu] - a.irqs[cpu]), static_cast<double>(ms), 1.0)
        << what << ": CPU " << cpu;
}

// The ticks charged to any state (user, system, idle ...) on the processor.
u64 ticks_charged(unsigned cpu) {
  u64 sum = 0;
  for (u64 t : kcpustat_cpu(cpu).cpustat) sum += t;
  return sum;
}

}  // namespace

// Both processors tick at 1000 Hz over a span of board time: periodic on their Count/
// Compare devices, then emulated by the tick timer once both are in high-resolution
// mode, with no hang detected on either and each tick timer run once per interrupt.
TEST(TickBoth, ThousandHertzPeriodicAndInHighResolution) {
  KernelEnv env(virtual_board());
  volatile int phase = 0, cpu1_ready = 0;
  env.run([&] {
    boot_scheduler(env, 2);
    sched_skew_tick = 1;
    EXPECT_EQ(start_tick(), 0);
  });
  env.run_both(
      [&] {
        while (!cpu1_ready) cpu_relax();
        LogCapture log;
        enable_irqs(kImSoft | kImTimer);
        expect_1000hz(env, 500, "periodic");
        EXPECT_EQ(tick_get_device(1)->mode, TICKDEV_MODE_PERIODIC);
        switch_to_wktmr();
        while (!both_emulate_the_tick()) wait_once();
        ktime_t e0[2] = {hrtimer_get_expires(&tick_get_tick_sched(0)->sched_timer),
                         hrtimer_get_expires(&tick_get_tick_sched(1)->sched_timer)};
        unsigned n0[2] = {hrtimer_base_of(0)->nr_events, hrtimer_base_of(1)->nr_events};
        u64 charged0[2] = {ticks_charged(0), ticks_charged(1)};
        expect_1000hz(env, 500, "high resolution");
        for (unsigned cpu = 0; cpu < 2; cpu++) {
          // Every emulated tick still charges the time to the interrupted context (which
          // the interrupt entry recorded).
          EXPECT_NEAR(static_cast<double>(ticks_charged(cpu) - charged0[cpu]), 500.0, 3.0) << cpu;
          const hrtimer_cpu_base* cb = hrtimer_base_of(cpu);
          EXPECT_EQ(cb->nr_hangs, 0u) << cpu;
          EXPECT_EQ(cb->nr_retries, 0u) << cpu;
          // One period forward per run: the tick timer ran once per interrupt.
          s64 runs = (hrtimer_get_expires(&tick_get_tick_sched(cpu)->sched_timer) - e0[cpu]) / kPeriod;
          EXPECT_NEAR(static_cast<double>(runs), static_cast<double>(cb->nr_events - n0[cpu]), 1.0) << cpu;
        }
        EXPECT_EQ(log.text().find("hrtimer: interrupt took"), std::string::npos) << log.text();
        phase = 1;
        local_irq_disable();
      },
      [&] {
        boot_secondary();
        (void)hrtimers_prepare_cpu(1);
        EXPECT_EQ(r4k_clockevent_init(), 0);
        enable_irqs(kImSoft | kImTimer);
        cpu1_ready = 1;
        while (!phase) wait_once();
        local_irq_disable();
      });
}

// Clock-event devices: tick conversions, programming within the device's limits, the
// state machine, and unbinding.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include "host_errno_off.h"
#include <krevo/clockchips.h>
#include <krevo/errno.h>
#include <krevo/tick.h>
#include <krevo/timekeeping.h>
#include "krevo_test.h"
#include "../../kernel/time/tick-internal.h"

using namespace krevo;
using krevo_test::KernelEnv;

namespace {

// A one-shot device at 100 MHz: 10 ns a tick, 500 ticks (5,000 ns) at least, 1,000,000
// ticks (10 ms) at most.
struct FakeDevice {
  clock_event_device dev{};
  unsigned long last_ticks = 0;
  int calls = 0;
  int stopped = 0;
};
FakeDevice* g_fake;

int fake_next_event(unsigned long ticks, clock_event_device*) {
  g_fake->last_ticks = ticks;
  g_fake->calls++;
  return 0;
}
int fake_stop(clock_event_device*) {
  g_fake->stopped++;
  return 0;
}

void make_fake(FakeDevice* f, const char* name, unsigned features = CLOCK_EVT_FEAT_ONESHOT) {
  g_fake = f;
  f->dev.name = name;
  f->dev.features = features;
  f->dev.rating = 100;
  f->dev.irq = -1;
  f->dev.cpumask = cpumask_of(smp_processor_id());
  f->dev.set_next_event = fake_next_event;
  f->dev.set_state_oneshot_stopped = fake_stop;
  f->dev.min_delta_ticks = 500;
  f->dev.max_delta_ticks = 1000000;
  clockevents_config(&f->dev, 100000000);
}

struct TimedBoard {
  KernelEnv e{[] {
    sim::Settings s = KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    return s;
  }()};
  TimedBoard() { e.run([] { timekeeping_init(); }); }
  KernelEnv& env() { return e; }
};

}  // namespace

KERNEL_TEST(ClockEvents, DeltaToNanosecondsRoundsUpAndHasAFloor) {
  clock_event_device dev{};
  dev.mult = 429496730;  // 100 MHz at shift 32
  dev.shift = 32;
  EXPECT_EQ(clockevent_delta2ns(0, &dev), 1000u);
  EXPECT_EQ(clockevent_delta2ns(3, &dev), 1000u);
  // Converting back gives at least the ticks asked for.
  u64 ns = clockevent_delta2ns(12345, &dev);
  EXPECT_GE((ns * dev.mult) >> dev.shift, 12345u);
  EXPECT_EQ(ns, 123450u);
  // A latch that overflows the shift saturates before the division.
  dev.mult = 3;
  dev.shift = 40;
  EXPECT_EQ(clockevent_delta2ns(0xFFFFFFFFul, &dev), ~0ull / 3);
}

KERNEL_TEST_ON(TimedBoard, ClockEvents, ProgrammingKeepsTheDeviceLimits) {
  FakeDevice f;
  make_fake(&f, "fake");
  EXPECT_EQ(f.dev.min_delta_ns, 5000u);
  EXPECT_EQ(f.dev.max_delta_ns, 10000000u);
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
  // The jiffies clock stands still between ticks: "now" is fixed here.
  ktime_t now = ktime_get();
  struct Case {
    s64 ahead;
    bool force;
    int ret;
    unsigned long ticks;
    unsigned long retries;
  };
  const Case cases[] = {
      {1, false, 0, 500, 0},                // raised to the minimum
      {20000, false, 0, 2000, 0},           // as asked
      {1000000000, false, 0, 1000000, 0},   // cut to the maximum
      {-1, false, -ETIME, 1000000, 0},      // past: refused, nothing programmed
      {0, true, 0, 500, 1},                 // past and forced: the minimum delay, counted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clockevents_program_event(&f.dev, now + c.ahead, c.force), c.ret) << c.ahead;
    EXPECT_EQ(f.last_ticks, c.ticks) << c.ahead;
    EXPECT_EQ(f.dev.retries, c.retries) << c.ahead;
  }
  EXPECT_EQ(clockevents_program_event(&f.dev, -5, true), -ETIME);

  // A shut-down device records the expiry without being called.
  clockevents_shutdown(&f.dev);
  EXPECT_EQ(f.dev.next_event, KTIME_MAX);
  int calls = f.calls;
  EXPECT_EQ(clockevents_program_event(&f.dev, now + 7000, false), 0);
  EXPECT_EQ(f.calls, calls);
  EXPECT_EQ(f.dev.next_event, now + 7000);
}

KERNEL_TEST(ClockEvents, StateChangesNeedTheFeature) {
  FakeDevice f;
  make_fake(&f, "periodic-only", CLOCK_EVT_FEAT_PERIODIC);
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
  EXPECT_EQ(clockevent_get_state(&f.dev), CLOCK_EVT_STATE_PERIODIC);
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
  EXPECT_EQ(clockevent_get_state(&f.dev), CLOCK_EVT_STATE_PERIODIC) << "no one-shot feature";

  // One-shot stopped only from one-shot, through its callback.
  make_fake(&f, "oneshot");
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
  EXPECT_EQ(clockevent_get_state(&f.dev), CLOCK_EVT_STATE_ONESHOT_STOPPED);
  EXPECT_EQ(f.stopped, 1);

  // A dummy records states without calling anything.
  make_fake(&f, "dummy", CLOCK_EVT_FEAT_DUMMY);
  clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
  EXPECT_EQ(clockevent_get_state(&f.dev), CLOCK_EVT_STATE_PERIODIC);
}

KERNEL_TEST_ON(TimedBoard, ClockEvents, TheOnlyTickDeviceCannotBeUnbound) {
  static FakeDevice f;
  make_fake(&f, "fake");
  clockevents_register_device(&f.dev);
  EXPECT_EQ(tick_get_device(0)->evtdev, &f.dev);
  EXPECT_EQ(tick_do_timer_cpu, 0) << "the first device's CPU keeps jiffies";
  EXPECT_EQ(f.dev.event_handler, tick_handle_periodic);
  char buf[64];
  EXPECT_EQ(current_device_show(0, buf), 5);
  EXPECT_STREQ(buf, "fake\n");
  EXPECT_EQ(unbind_device_store(0, "fake\n", 5), -EBUSY);
  EXPECT_EQ(unbind_device_store(0, "none\n", 5), -ENODEV);
  EXPECT_EQ(unbind_device_store(0, "", 0), -EINVAL);

  // A better device replaces it; the old one is released and can then be unbound.
  static FakeDevice g;
  make_fake(&g, "better");
  g.dev.rating = 200;
  clockevents_register_device(&g.dev);
  EXPECT_EQ(tick_get_device(0)->evtdev, &g.dev);
  EXPECT_EQ(clockevent_get_state(&f.dev), CLOCK_EVT_STATE_DETACHED);
  EXPECT_EQ(f.dev.event_handler, clockevents_handle_noop);
  // Offered again with the next registration, it stays detached (lower rating).
  static FakeDevice h;
  make_fake(&h, "worse");
  h.dev.rating = 50;
  clockevents_register_device(&h.dev);
  EXPECT_EQ(tick_get_device(0)->evtdev, &g.dev);
  EXPECT_EQ(unbind_device_store(0, "fake", 4), 4);
  // Unbinding the tick device now finds the detached "worse" to replace it.
  EXPECT_EQ(unbind_device_store(0, "better", 6), 6);
  EXPECT_EQ(tick_get_device(0)->evtdev, &h.dev);
}

// The timer wheel: bucket choice by level, expiry never early and at most one granule
// late (also across the 32-bit jiffies wrap), the re-arming shortcuts, cancelling while a
// callback runs on the other processor, rounding to whole seconds, and timed sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/hardirq.h>
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>
#include <krevo/timer.h>
#include "asm/irqflags.h"

using namespace krevo;

namespace {

// One tick's timer work on this processor, through the interrupt path's accounting.
void tick() {
  irq_enter();
  jiffies_64 = jiffies_64 + 1;
  run_local_timers();
  irq_exit();
  local_irq_disable();
}

void start(u64 j) {
  jiffies_64 = j;
  irq_stat.on(0).__softirq_pending = 0;
  softirq_init();
  init_timers();
}

struct Fired {
  unsigned long at;  // jiffies when the callback ran
  int runs;
};
void note(unsigned long data) {
  auto* f = reinterpret_cast<Fired*>(data);
  f->at = jiffies;
  f->runs++;
}

// The jiffy at which the wheel collects bucket idx, first looked at with clock clk.
unsigned long collection_time(unsigned idx, unsigned long clk) {
  unsigned lvl = idx / LVL_SIZE, slot = idx % LVL_SIZE;
  unsigned shift = lvl * LVL_CLK_SHIFT;
  for (unsigned long k = 0;; k++) {
    unsigned long c = ((clk >> shift) + k) << shift;
    if (c - clk > 0x80000000ul) continue;  // before clk
    if (((c >> shift) & (LVL_SIZE - 1)) == slot) return c;
  }
}

KERNEL_TEST(TimerWheel, BucketChoiceByLevel) {
  struct Case {
    unsigned long delta;
    unsigned level;
  };
  const Case cases[] = {{0, 0},          {62, 0},          {63, 1},          {503, 1},
                        {504, 2},        {4031, 2},        {4032, 3},        {32255, 3},
                        {32256, 4},      {258047, 4},      {258048, 5},      {2064383, 5},
                        {2064384, 6},    {16515071, 6},    {16515072, 7},    {132120575, 7},
                        {132120576, 8},  {200000000, 8},   {1056964607, 8},  {0x7FFFFFFF, 8}};
  const unsigned long clk = 1000;
  for (const Case& c : cases)
    EXPECT_EQ(calc_wheel_index(clk + c.delta, clk) / LVL_SIZE, c.level) << c.delta;
  EXPECT_EQ(calc_wheel_index(clk, clk), (clk + 1) % 64) << "expiry at clk: the next jiffy's slot";
  EXPECT_EQ(calc_wheel_index(clk - 5, clk), clk % 64) << "already past: the current slot";
  // At and beyond the cut-off the expiry is clk + 1,040,187,392.
  for (unsigned long delta : {1056964608ul, 0x7FFFFFFFul})
    EXPECT_EQ(calc_wheel_index(clk + delta, clk), calc_wheel_index(clk + 1040187392ul, clk)) << delta;
}

// Every delay, whatever clk: collected after its expiry and at most one granule later
// (delays beyond the cut-off: at clk + 1,040,187,392 within level 8's granule).
KERNEL_TEST(TimerWheel, NeverEarlyAtMostOneGranuleLate) {
  std::mt19937 rng(7);
  const unsigned long deltas[] = {0, 1, 62, 63, 100, 503, 504, 4031, 4032, 32255, 32256, 200000000,
                                  1056964607, 0x7FFFFFFF};
  for (int round = 0; round < 2000; round++) {
    unsigned long clk = rng();
    unsigned long delta = round < 14 * 50 ? deltas[round % 14] : rng() % 0x80000000ul;
    unsigned long expires = clk + delta;
    unsigned idx = calc_wheel_index(expires, clk);
    unsigned long due = delta >= WHEEL_TIMEOUT_CUTOFF ? clk + WHEEL_TIMEOUT_MAX : expires;
    unsigned long gran = lvl_gran(idx / LVL_SIZE);
    unsigned long at = collection_time(idx, clk);
    ASSERT_GT(at - due, 0ul) << "early: clk " << clk << " delta " << delta;
    ASSERT_LE(at - due, gran) << "late: clk " << clk << " delta " << delta;
    ASSERT_LT(at - due, 0x80000000ul);
  }
}

// The real wheel across the wrap of the 32-bit jiffies: each timer runs after its expiry
// and within its level's granule.
KERNEL_TEST(TimerWheel, ExpiresOnTimeAcrossTheJiffiesWrap) {
  start(0x100000000ull - 3000);
  const unsigned long deltas[] = {0, 1, 5, 62, 63, 100, 503, 504, 1000, 2999, 3000, 3001, 4031, 4032, 6000};
  constexpr int n = sizeof(deltas) / sizeof(deltas[0]);
  timer_list timers[n];
  Fired fired[n] = {};
  for (int i = 0; i < n; i++) {
    setup_timer(&timers[i], note, reinterpret_cast<unsigned long>(&fired[i]));
    timers[i].expires = jiffies + deltas[i];
    add_timer(&timers[i]);
  }
  // A timer whose expiry has passed runs at the next processing.
  timer_list past;
  Fired fired_past = {};
  setup_timer(&past, note, reinterpret_cast<unsigned long>(&fired_past));
  (void)mod_timer(&past, jiffies - 10);
  unsigned long armed = jiffies;
  tick();
  EXPECT_EQ(fired_past.runs, 1);
  EXPECT_EQ(fired_past.at, armed + 1);
  while (static_cast<long>(jiffies - (armed + 6600)) < 0) tick();
  EXPECT_LT(jiffies, 10000ul) << "wrapped";
  for (int i = 0; i < n; i++) {
    unsigned long expires = armed + deltas[i];
    unsigned long gran = lvl_gran(calc_wheel_index(expires, armed) / LVL_SIZE);
    EXPECT_EQ(fired[i].runs, 1) << deltas[i];
    EXPECT_FALSE(timer_pending(&timers[i]));
    EXPECT_GT(static_cast<long>(fired[i].at - expires), 0) << deltas[i];
    EXPECT_LE(static_cast<long>(fired[i].at - expires), static_cast<long>(gran)) << deltas[i];
  }
  EXPECT_EQ(fired[0].at, armed + 1) << "expiry at clk: when jiffies reach clk + 1";
}

std::vector<int> order;
void push(unsigned long v) { order.push_back(static_cast<int>(v)); }

KERNEL_TEST(TimerWheel, ReArmingShortcutsAndCancelling) {
  start(INITIAL_JIFFIES);
  timer_list a, b;
  setup_timer(&a, push, 1);
  setup_timer(&b, push, 2);
  unsigned long now = jiffies;
  EXPECT_EQ(mod_timer_pending(&a, now + 5), 0) << "idle: left alone";
  EXPECT_FALSE(timer_pending(&a));
  EXPECT_EQ(mod_timer(&a, now + 100), 0);
  unsigned idx = timer_get_idx(&a);
  EXPECT_EQ(mod_timer(&a, now + 100), 1) << "same expiry";
  EXPECT_EQ(mod_timer(&a, now + 101), 1) << "same bucket";
  EXPECT_EQ(timer_get_idx(&a), idx);
  EXPECT_EQ(a.expires, now + 101);
  EXPECT_EQ(mod_timer_pending(&a, now + 3), 1) << "another bucket";
  EXPECT_NE(timer_get_idx(&a), idx);
  EXPECT_EQ(del_timer(&a), 1);
  EXPECT_EQ(del_timer(&a), 0);
  EXPECT_EQ(try_to_del_timer_sync(&a), 0);
  EXPECT_EQ(del_timer_sync(&a), 0);
  // Two timers in one bucket run in the reverse order of arming.
  order.clear();
  (void)mod_timer(&a, now + 2);
  (void)mod_timer(&b, now + 2);
  for (int i = 0; i < 4; i++) tick();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  // A cancelled timer does not run.
  order.clear();
  (void)mod_timer(&a, jiffies + 1);
  EXPECT_EQ(del_timer(&a), 1);
  for (int i = 0; i < 4; i++) tick();
  EXPECT_TRUE(order.empty());
}

void leak_fn(unsigned long) { preempt_count_add(1); }

KERNEL_TEST(TimerWheel, CallbackPreemptLeakIsRepaired) {
  start(INITIAL_JIFFIES);
  LogCapture log;
  timer_list t;
  setup_timer(&t, leak_fn, 0);
  (void)mod_timer(&t, jiffies);
  for (int i = 0; i < 3; i++) tick();
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_NE(log.text().find("preempt leak: 00000100 -> 00000101"), std::string::npos) << log.text();
}

// On CPU 1 (skew 3) the rounding of the case list.
KERNEL_TEST(TimerWheel, RoundJiffies) {
  jiffies_64 = 5000;
  EXPECT_EQ(__round_jiffies(10249, 1), 10997ul);
  EXPECT_EQ(__round_jiffies(10246, 1), 9997ul);
  EXPECT_EQ(__round_jiffies_up(10246, 1), 10997ul);
  EXPECT_EQ(__round_jiffies(10249, 0), 10000ul);
  EXPECT_EQ(__round_jiffies_relative(5249, 1), 10997ul - 5000);
  EXPECT_EQ(__round_jiffies_up_relative(5246, 1), 10997ul - 5000);
  jiffies_64 = 9997;
  EXPECT_EQ(__round_jiffies(10246, 1), 10246ul) << "not after now: unchanged";
  jiffies_64 = INITIAL_JIFFIES;
}

// del_timer_sync on CPU 0 while the callback runs on CPU 1 returns after the callback.
struct Slow {
  volatile int started, release, done;
};
Slow slow;
timer_list slow_timer;
void slow_fn(unsigned long) {
  __atomic_store_n(&slow.started, 1, __ATOMIC_SEQ_CST);
  while (!__atomic_load_n(&slow.release, __ATOMIC_SEQ_CST)) cpu_relax();
  for (int i = 0; i < 20000; i++) cpu_relax();
  __atomic_store_n(&slow.done, 1, __ATOMIC_SEQ_CST);
}

TEST(TimerWheel, DelTimerSyncWaitsForTheRunningCallback) {
  krevo_test::KernelEnv env;
  int result = -2, done_at_return = -1;
  env.run([] {
    start(INITIAL_JIFFIES);
    irq_stat.on(1).__softirq_pending = 0;
    slow = {};
    setup_timer(&slow_timer, slow_fn, 0);
    slow_timer.expires = jiffies + 1;
    add_timer_on(&slow_timer, 1);
  });
  env.run_both(
      [&] {
        while (!__atomic_load_n(&slow.started, __ATOMIC_SEQ_CST)) cpu_relax();
        EXPECT_EQ(try_to_del_timer_sync(&slow_timer), -1);
        __atomic_store_n(&slow.release, 1, __ATOMIC_SEQ_CST);
        result = del_timer_sync(&slow_timer);
        done_at_return = slow.done;
      },
      [] {
        // CPU 1 processes its base as its tick would (jiffies belong to CPU 0's run).
        jiffies_64 = jiffies_64 + 2;
        irq_enter();
        run_local_timers();
        irq_exit();
        local_irq_disable();
      });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(done_at_return, 1);
}

KERNEL_TEST(Timeout, NegativeTimeoutIsLoggedAndReturnsAtOnce) {
  start(INITIAL_JIFFIES);
  LogCapture log;
  __set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(-1), 0);
  EXPECT_EQ(current->state, TASK_RUNNING);
  EXPECT_NE(log.text().find("schedule_timeout: wrong timeout value ffffffff\n"), std::string::npos)
      << log.text();
}

}  // namespace

// High-resolution timers: expiries and clock bases, forwarding, restarts from the
// callback, the hang guard of the interrupt, sleeps and nanosleep with its restart.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include <cstring>

#include "../sched/sched_support.h"
#include <krevo/clockchips.h>
#include <krevo/clocksource.h>
#include <krevo/hrtimer.h>
#include <krevo/sched_clock.h>
#include <krevo/signal.h>
#include <krevo/tick.h>
#include <krevo/timekeeping.h>
#include "../../kernel/time/tick-internal.h"
#include "asm/time.h"
#include "log_capture.h"

using namespace krevo;
using namespace sched_test;
using krevo_test::KernelEnv;

namespace {

struct HrBoard {
  KernelEnv e{virtual_board()};
  HrBoard() {
    e.run([this] {
      boot_scheduler(e, 1);
      hrtimers_init();
      timekeeping_init();
    });
  }
  KernelEnv& env() { return e; }
};

hrtimer_restart no_restart(hrtimer*) { return HRTIMER_NORESTART; }

int g_runs;
hrtimer_restart restart_twice(hrtimer* t) {
  g_runs++;
  // Restarted by itself and asking for a restart: queued once.
  hrtimer_start(t, ktime_get() + 1000000, HRTIMER_MODE_ABS);
  return HRTIMER_RESTART;
}

}  // namespace

KERNEL_TEST_ON(HrBoard, Hrtimer, ExpiriesSaturateAndClocksPickTheirBase) {
  static hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = no_restart;
  hrtimer_start_range_ns(&t, KTIME_MAX - 5, 1000, HRTIMER_MODE_REL);
  EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
  EXPECT_GE(hrtimer_get_softexpires(&t), KTIME_MAX - 5);
  EXPECT_TRUE(hrtimer_active(&t));
  EXPECT_EQ(hrtimer_try_to_cancel(&t), 1);
  EXPECT_EQ(hrtimer_try_to_cancel(&t), 0);
  EXPECT_FALSE(hrtimer_active(&t));

  struct Case {
    int clock;
    hrtimer_mode mode;
    int index;
  };
  const Case cases[] = {
      {CLOCK_REALTIME, HRTIMER_MODE_REL, 0},  // a span: monotonic
      {CLOCK_REALTIME, HRTIMER_MODE_ABS, 1},  {CLOCK_MONOTONIC, HRTIMER_MODE_ABS, 0},
      {CLOCK_BOOTTIME, HRTIMER_MODE_ABS, 2},  {CLOCK_TAI, HRTIMER_MODE_ABS, 3},
      {5, HRTIMER_MODE_ABS, 0},
  };
  for (const Case& c : cases) {
    hrtimer_init(&t, c.clock, c.mode);
    EXPECT_EQ(t.base->index, c.index) << c.clock;
  }
  EXPECT_EQ(hrtimer_base_of(0)->clock_base[3].clockid, CLOCK_TAI);
}

KERNEL_TEST_ON(HrBoard, Hrtimer, ForwardMovesPastNowByWholeIntervals) {
  static hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  struct Case {
    ktime_t expires, now, interval;
    u64 overruns;
    ktime_t after;
  };
  const Case cases[] = {
      {5000, 4000, 1000000, 0, 5000},              // ahead: left alone
      {5000, 5000, 1000000, 1, 1005000},           // on the expiry: one interval
      {0, 3000000, 1000000, 4, 4000000},           // exactly on a boundary: past it
      {0, 3500000, 1000000, 4, 4000000},
      {0, 10, 1, 1000001, 1000000},                // raised to the resolution (1 ms)
      {KTIME_MAX - 10, KTIME_MAX - 5, 100, 1, KTIME_MAX},
  };
  for (const Case& c : cases) {
    hrtimer_set_expires(&t, c.expires);
    u64 n = hrtimer_forward(&t, c.now, c.interval);
    if (c.interval == 1) {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(hrtimer_get_expires(&t), 1000000);
      continue;
    }
    EXPECT_EQ(n, c.overruns) << c.now;
    EXPECT_EQ(hrtimer_get_expires(&t), c.after) << c.now;
  }
  EXPECT_EQ(__ktime_divns(-7000000000ll, 3000000000ll), -2);
  EXPECT_EQ(__ktime_divns(1ll << 62, 1ll << 40), 1ll << 22);
}

// Low resolution: the tick runs the queues; a callback that restarts itself and asks for
// a restart is queued once.
KERNEL_TEST_ON(HrBoard, Hrtimer, RestartFromTheCallbackQueuesOnce) {
  static hrtimer t, later;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = restart_twice;
  hrtimer_init(&later, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  later.function = no_restart;
  g_runs = 0;
  ktime_t now = ktime_get();
  hrtimer_start(&t, now, HRTIMER_MODE_ABS);
  // Soft expiry passed, hard expiry later: runs with the earlier one.
  hrtimer_start_range_ns(&later, now, 20, HRTIMER_MODE_ABS);
  local_irq_disable();
  hrtimer_run_queues();
  local_irq_enable();
  EXPECT_EQ(g_runs, 1);
  EXPECT_TRUE(hrtimer_is_queued(&t));
  EXPECT_FALSE(hrtimer_active(&later));
  hrtimer_clock_base* b = &hrtimer_base_of(0)->clock_base[0];
  EXPECT_EQ(timerqueue_getnext(&b->active), &t.node);
  EXPECT_EQ(timerqueue_iterate_next(&t.node), nullptr);
  EXPECT_EQ(hrtimer_cancel(&t), 1);
  EXPECT_EQ(hrtimer_base_of(0)->active_bases, 0u);
}

namespace {
clock_event_device g_dev;
ktime_t g_spin_ns;
int stub_next(unsigned long, clock_event_device*) { return 0; }
// Consumes board time and keeps the next expiry just ahead of its start, so that it has
// always passed by the time the device is programmed.
hrtimer_restart hog(hrtimer* t) {
  ktime_t start = ktime_get();
  hrtimer_set_expires(t, start + 1000);
  while (ktime_get() < start + g_spin_ns) (void)read_c0_count();
  return HRTIMER_RESTART;
}
}  // namespace

KERNEL_TEST_ON(HrBoard, Hrtimer, HungInterruptDelaysTheNextOne) {
  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  g_dev = {};
  g_dev.name = "stub";
  g_dev.features = CLOCK_EVT_FEAT_ONESHOT;
  g_dev.rating = 100;
  g_dev.irq = -1;
  g_dev.cpumask = cpumask_of(0);
  g_dev.set_next_event = stub_next;
  clockevents_config_and_register(&g_dev, 100000000, 1, 0x7FFFFFFF);
  ASSERT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), 0);
  hrtimer_cpu_base* cb = hrtimer_base_of(0);
  cb->hres_active = 1;
  static hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = hog;
  g_spin_ns = 20000;
  hrtimer_start(&t, ktime_get(), HRTIMER_MODE_ABS);
  LogCapture log;
  local_irq_disable();
  ktime_t before = ktime_get();
  hrtimer_interrupt(&g_dev);
  ktime_t after = ktime_get();
  local_irq_enable();
  EXPECT_EQ(cb->nr_hangs, 1u);
  EXPECT_EQ(cb->nr_retries, 3u);
  EXPECT_TRUE(cb->hang_detected);
  EXPECT_GE(cb->max_hang_time, 3u * 20000);
  EXPECT_LT(cb->max_hang_time, 1000000u);
  // Programmed for now + the time spent.
  EXPECT_GT(g_dev.next_event, after);
  EXPECT_LE(g_dev.next_event - after, after - before + 100000);
  EXPECT_NE(log.text().find("hrtimer: interrupt took "), std::string::npos) << log.text();
  // While the hang lasts, starting an earlier timer leaves the device alone.
  ktime_t programmed = g_dev.next_event;
  static hrtimer early;
  hrtimer_init(&early, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  early.function = no_restart;
  (void)hrtimer_cancel(&t);
  hrtimer_start(&early, ktime_get() + 5000, HRTIMER_MODE_ABS);
  EXPECT_EQ(g_dev.next_event, programmed);
  (void)hrtimer_cancel(&early);
}

KERNEL_TEST_ON(HrBoard, Hrtimer, NanosleepChecksItsRequest) {
  krevo_test::UserTask u(env);
  struct Case {
    long sec, nsec;
    long ret;
  };
  const Case cases[] = {{0, 1000000000, -EINVAL}, {0, -1, -EINVAL}, {-1, 0, -EINVAL}};
  for (const Case& c : cases) {
    long req[2] = {c.sec, c.nsec};
    std::memcpy(u.user_ptr(0x1000), req, sizeof(req));
    EXPECT_EQ(sys_nanosleep(reinterpret_cast<krevo::timespec __user*>(0x1000), nullptr), c.ret) << c.nsec;
  }
  EXPECT_EQ(sys_nanosleep(reinterpret_cast<krevo::timespec __user*>(0x7FFF0000), nullptr), -EFAULT);
  // Nothing to wait for.
  ktime_t zero = 0;
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_hrtimeout_range(&zero, 0, HRTIMER_MODE_REL), 0);
  EXPECT_EQ(current->state, TASK_RUNNING);
}

namespace {

// A sleeper interrupted by a signal with a handler, then resumed through restart_syscall.
struct Interrupted {
  task_struct* task;
  hrtimer signal_timer;
  long first, again;
  u64 expires;
  ktime_t start, end;
  volatile int done;
};
Interrupted g_int;

hrtimer_restart send_alarm(hrtimer*) {
  (void)send_sig(SIGALRM, g_int.task, 1);
  // The signal core records the signal; the wake-up a sender gives an interruptible
  // sleeper comes with it.
  (void)wake_up_state(g_int.task, TASK_INTERRUPTIBLE);
  return HRTIMER_NORESTART;
}

int interrupted_sleeper(void*) {
  Interrupted& s = g_int;
  s.task = current;
  k_sigaction act{};
  act.sa_handler = 0x400000;
  BUG_ON(do_sigaction(SIGALRM, &act, nullptr) != 0);
  hrtimer_init(&s.signal_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  s.signal_timer.function = send_alarm;
  s.start = ktime_get();
  hrtimer_start(&s.signal_timer, 30 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
  timespec64 req = {0, 100 * static_cast<long>(NSEC_PER_MSEC)};
  s.first = hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
  s.expires = current->restart_block.nanosleep.expires;
  // The handler runs (the signal is taken), then the call is restarted.
  ksignal ks;
  BUG_ON(!get_signal(&ks) || ks.sig != SIGALRM);
  s.again = sys_restart_syscall();
  s.end = ktime_get();
  __atomic_store_n(&s.done, 1, __ATOMIC_SEQ_CST);
  do_task_dead();
}

}  // namespace

// A 100 ms sleep interrupted at 30 ms returns -ERESTART_RESTARTBLOCK with the restart
// block holding the original expiry; restart_syscall sleeps the rest, so the whole sleep
// is the request (to the tick's resolution here: 1 ms).
TEST(Nanosleep, InterruptedSleepRestartsForTheRest) {
  KernelEnv env(virtual_board());
  env.run([&] {
    boot_scheduler(env, 1);
    EXPECT_EQ(start_tick(), 0);
    enable_irqs(kImSoft | kImTimer);
    g_int = {};
    Thread t = spawn(interrupted_sleeper, nullptr, 0, 0);
    while (!__atomic_load_n(&g_int.done, __ATOMIC_SEQ_CST)) do_idle();
    local_irq_disable();
    reap(t);
  });
  EXPECT_EQ(g_int.first, -ERESTART_RESTARTBLOCK);
  EXPECT_GE(static_cast<ktime_t>(g_int.expires), g_int.start + 100 * static_cast<ktime_t>(NSEC_PER_MSEC));
  EXPECT_LE(static_cast<ktime_t>(g_int.expires), g_int.start + 101 * static_cast<ktime_t>(NSEC_PER_MSEC));
  EXPECT_EQ(g_int.again, 0);
  EXPECT_GE(g_int.end - g_int.start, 100 * static_cast<ktime_t>(NSEC_PER_MSEC));
  EXPECT_LE(g_int.end - g_int.start, 102 * static_cast<ktime_t>(NSEC_PER_MSEC));
}

// Timed sleeps of scheduled tasks: on one processor whose Count/Compare interrupt is a
// bare 1 ms tick of the test's own (advancing jiffies and running the per-tick work), and
// on both processors at once with the kernel's own tick, so the sleepers' timers expire
// from the timer soft interrupt at interrupt exit.
#include <gtest/gtest.h>

#include <cstdint>

#include "../task/task_support.h"

#include <krevo/delay.h>
#include <krevo/hardirq.h>
#include <krevo/jiffies.h>
#include <krevo/timekeeping.h>
#include "test_tick.h"
#include <krevo/hrtimer.h>
#include <krevo/timer.h>

using namespace sched_test;

namespace {

std::uint32_t period;

krevo::irqreturn_t wheel_tick(int, void*) {
  krevo::write_c0_compare(krevo_test::next_tick_compare(period));
  if (krevo::smp_processor_id() == 0) {
    krevo::write_seqlock(&krevo::jiffies_lock);
    krevo::do_timer(1);
    krevo::write_sequnlock(&krevo::jiffies_lock);
  }
  krevo::update_process_times(0);
  return krevo::IRQ_HANDLED;
}

krevo::irq_action tick_action = {
    .handler = wheel_tick,
    .flags = krevo::IRQ_REQ_TIMER | krevo::IRQ_REQ_PERCPU | krevo::IRQ_REQ_NO_THREAD,
    .name = "timer",
};

void start_tick() {
  int err = krevo::setup_irq(krevo::MIPS_CPU_IRQ_BASE + 7, &tick_action);
  BUG_ON(err != 0 && err != -krevo::EBUSY);
  krevo::write_c0_compare(krevo::read_c0_count() + period);
  enable_irqs(kImTimer | kImSoft);
}

struct Sleeps {
  unsigned long timeout_elapsed, msleep0_elapsed, msleep10_elapsed, woken_left;
  long timeout_ret;
  std::int64_t usleep_ns;
  volatile int done;
};
Sleeps sleeps[2];

void run_sleeps(Sleeps* s) {
  unsigned long j = krevo::jiffies;
  s->timeout_ret = krevo::schedule_timeout_uninterruptible(50);
  s->timeout_elapsed = krevo::jiffies - j;
  j = krevo::jiffies;
  krevo::msleep(0);
  s->msleep0_elapsed = krevo::jiffies - j;
  j = krevo::jiffies;
  krevo::msleep(10);
  s->msleep10_elapsed = krevo::jiffies - j;
  krevo::ktime_t t = krevo::ktime_get();
  krevo::usleep_range(2500, 3000);
  s->usleep_ns = krevo::ktime_get() - t;
  __atomic_store_n(&s->done, 1, __ATOMIC_SEQ_CST);
}

int sleeper(void* arg) {
  run_sleeps(static_cast<Sleeps*>(arg));
  krevo::do_task_dead();
}

int sleeper_thread(void* arg) {
  run_sleeps(static_cast<Sleeps*>(arg));
  return 0;
}

void expect_on_time(const Sleeps& s) {
  EXPECT_EQ(s.timeout_ret, 0);
  EXPECT_GE(s.timeout_elapsed, 50ul);
  EXPECT_LE(s.timeout_elapsed, 51ul);
  EXPECT_GE(s.msleep0_elapsed, 1ul) << "one jiffy at least";
  EXPECT_LE(s.msleep0_elapsed, 2ul);
  EXPECT_GE(s.msleep10_elapsed, 11ul);
  EXPECT_LE(s.msleep10_elapsed, 12ul);
  EXPECT_GE(s.usleep_ns, 2500000);
  EXPECT_LE(s.usleep_ns, 4000000) << "within the range and a tick";
}

// The processor's idle loop until the flag is set: it waits for the next interrupt
// while nothing runs.
void idle_until(volatile int* flag) {
  while (!__atomic_load_n(flag, __ATOMIC_SEQ_CST)) krevo::do_idle();
}

TEST(Timeout, SleepsWakeOnTime) {
  krevo_test::KernelEnv env{virtual_board()};
  period = env.board().settings().cpu_mhz * 1000000u / 2 / krevo::HZ;
  env.run([&] {
    boot_scheduler(env, 1);
    krevo::timekeeping_init();  // the monotonic clock on jiffies, for usleep_range
    krevo::softirq_init();
    krevo::init_timers();
    krevo::hrtimers_init();  // usleep_range sleeps on a high-resolution timer
    sleeps[0] = {};
    start_tick();
    Thread t = spawn(sleeper, &sleeps[0], 0, 0);
    idle_until(&sleeps[0].done);
    local_irq_disable();
    reap(t);
  });
  expect_on_time(sleeps[0]);
}

// The same sleeps at once on both processors, each ticking on its own Count/Compare
// clock-event device as start-up sets them up.
TEST(Timeout, SleepsWakeOnTimeOnBothProcessors) {
  krevo_test::KernelEnv env{virtual_board()};
  int cpus[2] = {-1, -1};
  task_test::with_kthreadd(env, [&] {
    krevo::task_struct* t[2];
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      sleeps[cpu] = {};
      t[cpu] = krevo::kthread_create_on_cpu(sleeper_thread, &sleeps[cpu], cpu, "sleeper/%u");
      BUG_ON(IS_ERR(t[cpu]));
      krevo::get_task_struct(t[cpu]);
      (void)krevo::wake_up_process(t[cpu]);
    }
    while (!sleeps[0].done || !sleeps[1].done) krevo::msleep(1);
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      cpus[cpu] = static_cast<int>(krevo::task_cpu(t[cpu]));
      krevo::put_task_struct(t[cpu]);
    }
  });
  for (unsigned cpu = 0; cpu < 2; cpu++) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(cpus[cpu], static_cast<int>(cpu));
    expect_on_time(sleeps[cpu]);
  }
}

}  // namespace

// Stall warnings in board time: CPU 1 waits in the kernel with interrupts off while a
// grace period waits for it. With the timeout at its 3-second minimum the stall is
// reported once, about 3000 jiffies after the grace period began, with CPU 1's line, and
// the next report is set 3 x 3000 + 3 jiffies on; with the panic setting on, the report
// ends in a panic.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "rcu_support.h"
#include "asm/hosted.h"

namespace {

using namespace rcu_test;
using namespace krevo;

struct StallRun {
  std::string log;
  unsigned long reported_after = 0;  // jiffies from the grace period's start
  unsigned long next_in = 0;         // jiffies from the report to the next one
  int reports = 0;
};

void count_cb(rcu_head*) {}

StallRun stall_with_cpu1_held(bool panic_on_stall) {
  StallRun r;
  krevo_test::KernelEnv env{virtual_board()};
  with_rcu(env, [&] {
    rcu_cpu_stall_timeout = 1;  // raised to the minimum of 3 s
    sysctl_panic_on_rcu_stall = panic_on_stall;
    if (panic_on_stall) kernel_log_to_stderr();
    volatile int stop = 0;
    static volatile int* stop_ptr;
    stop_ptr = &stop;
    Looper holder{[] {
                    // Interrupts off: the processor waits without passing a
                    // quiescent state or taking its tick.
                    unsigned long flags;
                    local_irq_save(flags);
                    while (!*stop_ptr) hw_wait();
                    local_irq_restore(flags);
                  },
                  &stop};
    start_looper(holder, 1);
    LogCapture cap;
    static rcu_head head;
    call_rcu(&head, count_cb);
    auto reported = [&] { return cap.text().find("detected stall") != std::string::npos; };
    unsigned long j0 = jiffies;
    while (!reported() && jiffies - j0 < 5000) (void)schedule_timeout_uninterruptible(10);
    unsigned long when = jiffies;
    r.reported_after = when - rcu_sched_state.gp_start;
    r.next_in = rcu_sched_state.jiffies_stall - when;
    // Give a second report the chance to come too early.
    (void)schedule_timeout_uninterruptible(200);
    r.log = cap.text();
    stop = 1;
    stop_looper(holder);
    rcu_barrier();
    rcu_cpu_stall_timeout = 21;
  });
  for (size_t at = 0; (at = r.log.find("detected stall", at)) != std::string::npos; at++) r.reports++;
  return r;
}

TEST(RcuStall, HeldUpProcessorIsReportedOnceInBoardTime) {
  StallRun r = stall_with_cpu1_held(false);
  EXPECT_EQ(r.reports, 1) << r.log;
  EXPECT_GE(r.reported_after, 3000u);
  EXPECT_LE(r.reported_after, 3020u);
  // The report set the next one 9003 jiffies after it (the loop saw it up to 10 late).
  EXPECT_GE(r.next_in, 9003u - 12);
  EXPECT_LE(r.next_in, 9003u);
  // CPU 0 reports CPU 1, which takes no tick: its line says it is online and in both
  // masks.
  EXPECT_NE(r.log.find("INFO: rcu_sched detected stalls on CPUs/tasks:\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("(detected by 0, t="), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("\t1-OoN: ("), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(" jiffies"), std::string::npos) << r.log;
  EXPECT_EQ(rcu_cpu_stall_timeout, 21);
}

TEST(RcuStallDeathTest, PanicsWhenTheSettingAsksForIt) {
  EXPECT_EXIT((void)stall_with_cpu1_held(true), ::testing::ExitedWithCode(1), "RCU Stall");
}

}  // namespace

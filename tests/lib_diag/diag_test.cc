// Diagnostics: rate limiting, the lock-debugging switch, the oops console switch, stack
// dumps and the memory summary.
#include <gtest/gtest.h>

#include <string>

#include "krevo_test.h"
#include "log_capture.h"
#include "undef_host_errno.h"

#include <krevo/debug_locks.h>
#include <krevo/dump_stack.h>
#include <krevo/jiffies.h>
#include <krevo/mmzone.h>
#include <krevo/once.h>
#include <krevo/ratelimit.h>
#include <krevo/workqueue.h>
#include "asm/irqflags.h"

using namespace krevo;

namespace {

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(Ratelimit, BurstPerInterval) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    int allowed = 0;
    for (int i = 0; i < 15; i++) {
      allowed += ___ratelimit(&rs, "nla_parse");
      jiffies += 60;  // 15 events within one second
    }
    EXPECT_EQ(allowed, 10);
    EXPECT_EQ(rs.missed, 5);
    EXPECT_EQ(cap.text(), "");
    jiffies = 1000 + 5001;
    EXPECT_EQ(___ratelimit(&rs, "nla_parse"), 1);
    EXPECT_EQ(cap.text(), "nla_parse: 5 callbacks suppressed\n");
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 1);
    EXPECT_EQ(rs.begin, 6001ul);
    // Exactly at the end of the interval it has not passed yet.
    for (int i = 0; i < 9; i++) EXPECT_EQ(___ratelimit(&rs, "nla_parse"), 1);
    jiffies = 6001 + 5000;
    EXPECT_EQ(___ratelimit(&rs, "nla_parse"), 0);
  });
}

TEST(Ratelimit, OffNoneAndBusy) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    jiffies = 77;
    DEFINE_RATELIMIT_STATE(off, 0, 0);
    for (int i = 0; i < 20; i++) EXPECT_EQ(___ratelimit(&off, "f"), 1);
    EXPECT_EQ(off.begin, 0ul);  // no state change at all
    ratelimit_state none;
    ratelimit_state_init(&none, 100, 0);
    for (int i = 0; i < 7; i++) EXPECT_EQ(___ratelimit(&none, "f"), 0);
    EXPECT_EQ(none.missed, 7);
    // A busy limiter refuses without counting.
    DEFINE_RATELIMIT_STATE(busy, 100, 5);
    spin_lock(&busy.lock);
    EXPECT_EQ(___ratelimit(&busy, "f"), 0);
    spin_unlock(&busy.lock);
    EXPECT_EQ(busy.missed, 0);
    EXPECT_EQ(___ratelimit(&busy, "f"), 1);
    // Wrap-around of the tick count.
    jiffies = static_cast<unsigned long>(-50);
    DEFINE_RATELIMIT_STATE(wrap, 100, 1);
    EXPECT_EQ(___ratelimit(&wrap, "w"), 1);
    EXPECT_EQ(___ratelimit(&wrap, "w"), 0);
    jiffies = 49;
    EXPECT_EQ(___ratelimit(&wrap, "w"), 0);
    jiffies = 51;
    EXPECT_EQ(___ratelimit(&wrap, "w"), 1);
    EXPECT_EQ(cap.text(), "w: 2 callbacks suppressed\n");
  });
}

TEST(Ratelimit, ReportOnRelease) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    jiffies = 10;
    DEFINE_RATELIMIT_STATE(rs, 100, 1);
    ratelimit_set_flags(&rs, RL_REPORT_ON_RELEASE);
    EXPECT_EQ(__ratelimit(&rs), 1);
    EXPECT_EQ(__ratelimit(&rs), 0);
    EXPECT_EQ(__ratelimit(&rs), 0);
    jiffies = 200;
    EXPECT_EQ(__ratelimit(&rs), 1);  // a new interval, but the report is the owner's
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(rs.missed, 2);
    ratelimit_state_exit(&rs);
    EXPECT_EQ(cap.text(), "ktest: 2 output lines suppressed due to ratelimiting\n");
  });
}

TEST(DebugLocks, OffOnlyOnce) {
  krevo_test::KernelEnv env;
  env.run([] {
    debug_locks = 1;
    debug_locks_silent = 0;
    console_loglevel = 7;
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(console_loglevel, 15);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(debug_locks_off(), 0);
    // Silent: switched off without a report and without raising the console level.
    debug_locks = 1;
    debug_locks_silent = 1;
    console_loglevel = 0;  // a console that is off stays off
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(debug_locks, 0);
    debug_locks_silent = 0;
    debug_locks = 1;
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(console_loglevel, 0);
    console_loglevel = 7;
    debug_locks = 1;
  });
}

TEST(BustSpinlocks, NestedReports) {
  krevo_test::KernelEnv env;
  env.run([] {
    oops_in_progress = 0;
    bust_spinlocks(1);
    bust_spinlocks(1);
    EXPECT_EQ(oops_in_progress, 2);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, 1);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, 0);
  });
}

TEST(DumpStack, IdentificationLine) {
  krevo_test::KernelEnv env;
  std::string log;
  env.run([&] {
    LogCapture cap;
    dump_stack();
    log = cap.text();
    cap.clear();
    dump_stack_set_arch_desc("BCM%x board", 0x7584);
    cap.clear();
    dump_stack();
    EXPECT_EQ(cap.text().find("CPU: 0 PID: 1 Comm: ktest Not tainted 4.10.12 #1\nHardware name: BCM7584 board\n"),
              0u);
    dump_stack_set_arch_desc("%s", "");
  });
  EXPECT_EQ(log.find("CPU: 0 PID: 1 Comm: ktest Not tainted 4.10.12 #1\nCall Trace:\n"), 0u) << log;
}

TEST(ShowMem, Totals) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    contig_page_data.node_zones[0] = {65536, 60000};
    contig_page_data.node_zones[1] = {0, 0};
    contig_page_data.node_zones[2] = {1024, 1000};
    show_mem(0);
    EXPECT_EQ(cap.text(), "Mem-Info:\n66560 pages RAM\n0 pages HighMem/MovableOnly\n5560 pages reserved\n");
    contig_page_data = {};
  });
}

}  // namespace

namespace {

int once_runs;
void once_body(int add) { once_runs += add; }

bool run_site() { return DO_ONCE(once_body, 5); }

TEST(Once, RunsOnceThenLeavesTheFastPath) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    local_irq_enable();
    once_runs = 0;
    static_key_initialized = false;
    EXPECT_TRUE(run_site());
    EXPECT_EQ(once_runs, 5);
    EXPECT_FALSE(irqs_disabled());  // the site's interrupt state is given back
    EXPECT_FALSE(run_site());  // done: the slow path refuses
    EXPECT_EQ(once_runs, 5);
    // The key is disabled by the deferred work item.
    EXPECT_EQ(workqueue_run_pending(), 1u);
    EXPECT_NE(cap.text().find("static_key_slow_dec used before call to jump_label_init"), std::string::npos)
        << cap.text();
    EXPECT_FALSE(run_site());
    EXPECT_EQ(workqueue_run_pending(), 0u);
    jump_label_init();
    local_irq_disable();
  });
}

}  // namespace

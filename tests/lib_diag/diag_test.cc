// Diagnostics: rate limiting, the lock-debugging switch, the oops console switch, stack
// dumps and the memory summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "pending_work.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/debug_locks.h>
#include <krevo/dump_stack.h>
#include <krevo/jiffies.h>
#include <krevo/mmzone.h>
#include <krevo/once.h>
#include <krevo/ptrace.h>
#include <krevo/ratelimit.h>
#include <krevo/sched.h>
#include <krevo/uaccess.h>
#include <krevo/workqueue.h>
#include "asm/irqflags.h"
#include "asm/ptrace.h"

using namespace krevo;

namespace {

TEST(Ratelimit, BurstPerInterval) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    int allowed = 0;
    for (int i = 0; i < 15; i++) {
      allowed += ___ratelimit(&rs, "nla_parse");
      jiffies = jiffies + 60;  // 15 events within one second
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
  EXPECT_EQ(log.find("CPU: 0 PID: 1 Comm: ktest Not tainted 4.10.12 #1\nStack :"), 0u) << log;
  EXPECT_NE(log.find("\nCall Trace:\n[<"), std::string::npos) << log;
}

TEST(ShowMem, Totals) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture cap;
    const zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long present = z->present_pages, reserved = z->present_pages - z->managed_pages;
    ASSERT_GT(present, 0u);
    show_mem(0);
    std::string t = cap.text();
    EXPECT_EQ(t.rfind("Mem-Info:\n", 0), 0u) << t;
    std::string tail = std::to_string(present) + " pages RAM\n0 pages HighMem/MovableOnly\n" +
                       std::to_string(reserved) + " pages reserved\n";
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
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
    EXPECT_EQ(krevo_test::run_pending_work(), 1u);
    EXPECT_NE(cap.text().find("static_key_slow_dec used before call to jump_label_init"), std::string::npos)
        << cap.text();
    EXPECT_FALSE(run_site());
    EXPECT_EQ(krevo_test::run_pending_work(), 0u);
    jump_label_init();
    local_irq_disable();
  });
}

}  // namespace

namespace {

// A stopped task with a kernel stack of its own (kernel memory), its user frame at the top.
struct FakeTask {
  task_struct task{};
  krevo_test::kvector<unsigned char> stack = krevo_test::kvector<unsigned char>(THREAD_SIZE);
  FakeTask() {
    task.stack = stack.data();
    task.state = TASK_UNINTERRUPTIBLE_STATE;
    task.pid = 42;
  }
  pt_regs* regs() { return reinterpret_cast<pt_regs*>(stack.data() + THREAD_SIZE - 32 - sizeof(pt_regs)); }
  thread_info* ti() { return reinterpret_cast<thread_info*>(stack.data()); }
  static constexpr long TASK_UNINTERRUPTIBLE_STATE = 2;
};

u32 user_stack_words[16];

TEST(TaskCurrentSyscall, FromTheSavedFrame) {
  krevo_test::KernelEnv env;
  env.run([] {
    FakeTask t;
    t.ti()->syscall = 4003;  // read
    t.regs()->regs[2] = 4003;
    for (int r = 4; r < 8; r++) t.regs()->regs[r] = 100u + r;
    for (int i = 0; i < 16; i++) user_stack_words[i] = 1000u + i;
    t.regs()->regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(user_stack_words));
    t.regs()->cp0_epc = 0x00401234;
    long nr = 0;
    unsigned long args[6] = {}, sp = 0, pc = 0;
    ASSERT_EQ(task_current_syscall(&t.task, &nr, args, 6, &sp, &pc), 0);
    EXPECT_EQ(nr, 4003);
    EXPECT_EQ(sp, reinterpret_cast<uintptr_t>(user_stack_words));
    EXPECT_EQ(pc, 0x00401234ul);
    EXPECT_EQ(std::vector<unsigned long>(args, args + 6),
              (std::vector<unsigned long>{104, 105, 106, 107, 1004, 1005}));
    // The indirect system call: its first argument is the call's number.
    t.regs()->regs[2] = 4000;
    ASSERT_EQ(task_current_syscall(&t.task, &nr, args, 6, &sp, &pc), 0);
    EXPECT_EQ(std::vector<unsigned long>(args, args + 6),
              (std::vector<unsigned long>{105, 106, 107, 1004, 1005, 1006}));
    // No system call: no arguments are read.
    t.ti()->syscall = -1;
    unsigned long untouched[6] = {7, 7, 7, 7, 7, 7};
    ASSERT_EQ(task_current_syscall(&t.task, &nr, untouched, 6, &sp, &pc), 0);
    EXPECT_EQ(nr, -1);
    EXPECT_EQ(untouched[0], 7ul);
    // A user stack that cannot be read gives zeros.
    t.ti()->syscall = 4003;
    t.regs()->regs[2] = 4003;
    t.regs()->regs[29] = 0x7fff0000;
    set_fs(USER_DS);
    ASSERT_EQ(task_current_syscall(&t.task, &nr, args, 6, &sp, &pc), 0);
    set_fs(KERNEL_DS);
    EXPECT_EQ(args[3], 107ul);
    EXPECT_EQ(args[4], 0ul);
    EXPECT_EQ(args[5], 0ul);

    // Errors.
    EXPECT_EQ(task_current_syscall(&t.task, &nr, args, 7, &sp, &pc), -EINVAL);
    t.task.state = 0;
    EXPECT_EQ(task_current_syscall(&t.task, &nr, args, 6, &sp, &pc), -EAGAIN);
    // Without a kernel stack a task is in no system call.
    task_struct bare{};
    bare.state = 1;
    ASSERT_EQ(task_current_syscall(&bare, &nr, args, 6, &sp, &pc), 0);
    EXPECT_EQ(nr, -1);
    EXPECT_EQ(sp, 0ul);
    EXPECT_EQ(pc, 0ul);
    // The current task (running) is read in place.
    current_thread_info()->syscall = -1;
    ASSERT_EQ(task_current_syscall(current, &nr, args, 0, &sp, &pc), 0);
    EXPECT_EQ(nr, -1);
    current_thread_info()->syscall = 4020;
    ASSERT_EQ(task_current_syscall(current, &nr, args, 0, &sp, &pc), 0);
    EXPECT_EQ(nr, 4020);
  });
}

TEST(SingleThreaded, SharersOfTheAddressSpace) {
  krevo_test::KernelEnv env;
  env.run([] {
    task_struct* me = current;
    mm_struct mine{ATOMIC_INIT(1)}, other{ATOMIC_INIT(1)};
    signal_struct my_sig{ATOMIC_INIT(1), {}};
    INIT_LIST_HEAD(&my_sig.thread_head);
    list_add_tail(&me->thread_node, &my_sig.thread_head);
    me->mm = &mine;
    me->signal = &my_sig;
    me->group_leader = me;
    EXPECT_TRUE(current_is_single_threaded());
    atomic_set(&my_sig.live, 2);
    EXPECT_FALSE(current_is_single_threaded());
    atomic_set(&my_sig.live, 1);

    // Another process of two threads; the current one is in the task list too.
    list_add_tail(&me->tasks, &init_task.tasks);
    task_struct p{}, q{};
    signal_struct p_sig{ATOMIC_INIT(2), {}};
    INIT_LIST_HEAD(&p_sig.thread_head);
    p.signal = q.signal = &p_sig;
    p.group_leader = q.group_leader = &p;
    list_add_tail(&p.thread_node, &p_sig.thread_head);
    list_add_tail(&q.thread_node, &p_sig.thread_head);
    list_add_tail(&p.tasks, &init_task.tasks);
    atomic_set(&mine.mm_users, 2);

    p.mm = q.mm = &other;
    EXPECT_TRUE(current_is_single_threaded());  // the other user is not found
    q.mm = &mine;
    EXPECT_TRUE(current_is_single_threaded());  // p's first thread decides for the process
    p.mm = nullptr;                             // exiting: passed over
    EXPECT_FALSE(current_is_single_threaded());
    p.mm = q.mm = &mine;
    EXPECT_FALSE(current_is_single_threaded());
    p.flags = PF_KTHREAD;
    EXPECT_TRUE(current_is_single_threaded());  // kernel threads are skipped

    list_del(&p.tasks);
    list_del(&me->tasks);
    list_del(&me->thread_node);
    me->mm = nullptr;
    me->signal = nullptr;
    me->group_leader = nullptr;
  });
}

}  // namespace

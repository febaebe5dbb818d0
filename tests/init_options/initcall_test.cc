// Initcalls: levels in their order, the root-file-system records at the end of level 5,
// the blacklist, the debug timing line and the repair of what a function left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/init.h>
#include <krevo/ktime.h>
#include <krevo/preempt.h>
#include <krevo/clocksource.h>
#include <krevo/timekeeping.h>
#include "asm/time.h"
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include "asm/irqflags.h"

namespace {

std::vector<std::string> ran;

// Registered in the opposite order of the one they run in: only the tables count.
int t_late() { ran.push_back("late"); return 0; }
int t_device() { ran.push_back("device"); return 0; }
int t_rootfs() { ran.push_back("rootfs"); return 0; }
int t_fs_b() { ran.push_back("fs_b"); return -12; }
int t_fs_a() { ran.push_back("fs_a"); return 0; }
int t_core() { ran.push_back("core"); return 0; }
int t_pure() { ran.push_back("pure"); return 0; }
int t_early() { ran.push_back("early"); return 0; }
late_initcall(t_late);
device_initcall(t_device);
rootfs_initcall(t_rootfs);
fs_initcall(t_fs_b);
fs_initcall(t_fs_a);
core_initcall(t_core);
pure_initcall(t_pure);
early_initcall(t_early);

#define ENTRY(fn, level) {#fn, &__initcall_##fn##level}
const krevo::initcall_entry early_table[] = {ENTRY(t_early, early)};
const krevo::initcall_entry pure_table[] = {ENTRY(t_pure, 0)};
const krevo::initcall_entry core_table[] = {ENTRY(t_core, 1)};
const krevo::initcall_entry fs_table[] = {ENTRY(t_fs_a, 5), ENTRY(t_fs_b, 5)};
const krevo::initcall_entry rootfs_table[] = {ENTRY(t_rootfs, rootfs)};
const krevo::initcall_entry device_table[] = {ENTRY(t_device, 6)};
const krevo::initcall_entry late_table[] = {ENTRY(t_late, 7)};

template <size_t N>
krevo::initcall_span span(const krevo::initcall_entry (&t)[N]) {
  return {t, t + N};
}

// Puts the test tables in place of the system's for one scope.
struct TestTables {
  krevo::initcall_span early = krevo::initcall_early, rootfs = krevo::initcall_rootfs;
  krevo::initcall_span levels[krevo::NR_INITCALL_LEVELS];
  TestTables() {
    for (int i = 0; i < krevo::NR_INITCALL_LEVELS; i++) {
      levels[i] = krevo::initcall_levels[i];
      krevo::initcall_levels[i] = {nullptr, nullptr};
    }
    krevo::initcall_early = span(early_table);
    krevo::initcall_levels[0] = span(pure_table);
    krevo::initcall_levels[1] = span(core_table);
    krevo::initcall_levels[5] = span(fs_table);
    krevo::initcall_rootfs = span(rootfs_table);
    krevo::initcall_levels[6] = span(device_table);
    krevo::initcall_levels[7] = span(late_table);
    krevo::strlcpy(krevo::saved_command_line, "initcall_debug=1 a=b x", 4096);
    ran.clear();
  }
  ~TestTables() {
    krevo::initcall_early = early;
    krevo::initcall_rootfs = rootfs;
    for (int i = 0; i < krevo::NR_INITCALL_LEVELS; i++) krevo::initcall_levels[i] = levels[i];
  }
};

KERNEL_TEST(Initcalls, LevelsRunInTableOrder) {
  // Process 1 runs the initcalls with interrupts on.
  local_irq_enable();
  TestTables tables;
  krevo::initcall_debug = false;
  krevo::do_pre_smp_initcalls();
  EXPECT_EQ(ran, (std::vector<std::string>{"early"}));
  ran.clear();
  krevo::do_initcalls();
  EXPECT_EQ(ran, (std::vector<std::string>{"pure", "core", "fs_a", "fs_b", "rootfs", "device",
                                           "late"}));
  // Each level's pass takes a scratch copy apart, sets no parameter (none has a level
  // >= 0) and puts the "=" back into what no parameter took; the saved line stays.
  EXPECT_FALSE(krevo::initcall_debug);
  EXPECT_STREQ(krevo::saved_command_line, "initcall_debug=1 a=b x");
  EXPECT_EQ(std::string(krevo::initcall_command_line, 23),
            std::string("initcall_debug\0" "1\0a=b\0x\0", 23));
  local_irq_disable();
}

KERNEL_TEST(Initcalls, SystemTablesListTheBuiltFunctions) {
  const char* const names[] = {"early", "core", "postcore", "arch",
                               "subsys", "fs", "device", "late"};
  std::vector<std::vector<std::string>> levels;
  for (int i = 0; i < krevo::NR_INITCALL_LEVELS; i++) {
    EXPECT_STREQ(krevo::initcall_level_names[i], names[i]);
    std::vector<std::string> level;
    for (const krevo::initcall_entry* e = krevo::initcall_levels[i].begin;
         e < krevo::initcall_levels[i].end; e++) {
      EXPECT_NE(*e->fn, nullptr) << e->name;
      level.push_back(e->name);
    }
    levels.push_back(level);
  }
  using L = std::vector<std::string>;
  EXPECT_EQ(levels, (std::vector<L>{{},
                                    {"consistent_init", "wq_sysfs_init", "ksysfs_init", "rcu_exp_runtime_mode", "init_jiffies_clocksource",
                                     "init_script_binfmt", "init_elf_binfmt", "prandom_init", "brcm_memc1_bmem"},
                                    {},
                                    {"frame_info_init", "debugfs_mips", "signal_setup", "trap_pm_init",
                                     "debugfs_unaligned", "r4k_tlb_init_pm", "debugfs_fpuemu", "bmem_region_setup",
                                     "platform_devices_setup", "brcm_pdev_init"},
                                    {"topology_init", "init_vdso", "uid_cache_init", "user_namespace_sysctl_init",
                                     "default_bdi_init", "percpu_enable_async"},
                                    {"clocksource_done_booting", "eventpoll_init", "init_ramfs_fs"},
                                    {"proc_execdomains_init", "init_posix_timers", "fcntl_init", "setup_vmstat", "cpucache_init", "slab_proc_init",
                                     "proc_vmalloc_init", "sg_pool_init"},
                                    {"init_oops_id", "printk_late_init", "prandom_reseed", "brcmstb_mtd_setup"}}));
  ASSERT_EQ(krevo::initcall_early.end - krevo::initcall_early.begin, 3);
  EXPECT_STREQ(krevo::initcall_early.begin[0].name, "spawn_ksoftirqd");
  EXPECT_STREQ(krevo::initcall_early.begin[1].name, "migration_init");
  EXPECT_STREQ(krevo::initcall_early.begin[2].name, "rcu_spawn_gp_kthread");
  ASSERT_EQ(krevo::initcall_rootfs.end - krevo::initcall_rootfs.begin, 1);
  EXPECT_STREQ(krevo::initcall_rootfs.begin[0].name, "populate_rootfs");
}

int t_blocked() { ran.push_back("blocked"); return 0; }
int t_free() { ran.push_back("free"); return 5; }
krevo::initcall_t blocked_fn = t_blocked;
krevo::initcall_t free_fn = t_free;
char blacklist_line[64];

KERNEL_TEST(Initcalls, BlacklistedFunctionsAreSkipped) {
  // Process 1 runs the initcalls with interrupts on.
  local_irq_enable();
  // The option's list goes through the boot option pass, as on the box.
  krevo::strlcpy(blacklist_line, "initcall_blacklist=t_blocked,t_other", sizeof(blacklist_line));
  krevo::strlcpy(krevo::static_command_line, blacklist_line, 4096);
  krevo::parse_boot_options();
  const krevo::initcall_entry calls[] = {
      {"t_blocked", &blocked_fn},
      {"t_blocked [mod]", &blocked_fn},  // the name counts up to its first blank
      {"t_blocked2", &free_fn},
      {"t_other", &blocked_fn},
      {"t_free", &free_fn},
  };
  const int results[] = {-1, -1, 5, -1, 5};
  console_loglevel = krevo::CONSOLE_LOGLEVEL_MOTORMOUTH;
  LogCapture log;
  ran.clear();
  for (size_t i = 0; i < std::size(calls); i++)
    EXPECT_EQ(krevo::do_one_initcall(calls[i]), results[i]) << calls[i].name;
  EXPECT_EQ(ran, (std::vector<std::string>{"free", "free"}));
  EXPECT_NE(log.text().find("initcall t_blocked blacklisted\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("initcall t_other blacklisted\n"), std::string::npos) << log.text();
  console_loglevel = 7;
  // The list's entries were allocated on this test's board, which goes with the test.
  krevo::INIT_LIST_HEAD(&krevo::blacklisted_initcalls);
  local_irq_disable();
}

int t_leaves_preempt() { krevo::preempt_count_add(1); return 0; }
int t_leaves_irqs_off() { local_irq_disable(); return 0; }
int t_leaves_both() { krevo::preempt_count_add(2); local_irq_disable(); return 0; }
int t_clean() { return 0; }
krevo::initcall_t leaves_preempt = t_leaves_preempt, leaves_irqs_off = t_leaves_irqs_off,
                  leaves_both = t_leaves_both, clean = t_clean;

KERNEL_TEST(Initcalls, LeftStateIsReportedAndRepaired) {
  struct Case {
    krevo::initcall_entry call;
    const char* note;
  };
  const Case cases[] = {
      {{"t_leaves_preempt", &leaves_preempt}, "preemption imbalance "},
      {{"t_leaves_irqs_off", &leaves_irqs_off}, "disabled interrupts "},
      {{"t_leaves_both", &leaves_both}, "preemption imbalance disabled interrupts "},
      {{"t_clean", &clean}, nullptr},
  };
  LogCapture log;
  for (const Case& c : cases) {
    local_irq_enable();
    const int count = krevo::preempt_count();
    log.clear();
    EXPECT_EQ(krevo::do_one_initcall(c.call), 0);
    EXPECT_EQ(krevo::preempt_count(), count) << c.call.name;
    EXPECT_FALSE(irqs_disabled()) << c.call.name;
    std::string line = std::string("initcall ") + c.call.name + " returned with ";
    if (c.note) {
      EXPECT_NE(log.text().find(line + c.note + "\n"), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
  local_irq_disable();
}

// A board on the virtual clock, so that only what the initcall charges passes.
struct VirtualClockBoard {
  static sim::Settings settings() {
    sim::Settings s = krevo_test::KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    return s;
  }
  krevo_test::KernelEnv e{settings()};
  krevo_test::KernelEnv& env() { return e; }
};
sim::Board* timed_board;

// Takes 102.4 ms of board time: 100000 "usecs" of 1024 ns, 102400 of 1000.
int t_waits() {
  timed_board->clock().charge(102'400'000);
  return 7;
}
krevo::initcall_t waits = t_waits;

KERNEL_TEST_ON(VirtualClockBoard, Initcalls, DebugLineTimesInUnitsOf1024Nanoseconds) {
  timed_board = &env.board();
  // Start-up's clock: the wake-up timer registered and selected, as it is by the time the
  // initcalls run.
  krevo::timekeeping_init();
  krevo::plat_time_init();
  (void)krevo::clocksource_done_booting();
  // Process 1 runs the initcalls with interrupts on.
  local_irq_enable();
  krevo::initcall_debug = true;
  console_loglevel = krevo::CONSOLE_LOGLEVEL_MOTORMOUTH;
  LogCapture log;
  const krevo::initcall_entry call = {"t_waits", &waits};
  EXPECT_EQ(krevo::do_one_initcall(call), 7);
  krevo::initcall_debug = false;
  console_loglevel = 7;

  const std::string calling = "calling  t_waits @ " + std::to_string(current->pid) + "\n";
  EXPECT_EQ(log.text().rfind(calling, 0), 0u) << log.text();
  const std::string prefix = "initcall t_waits returned 7 after ";
  size_t at = log.text().find(prefix);
  ASSERT_NE(at, std::string::npos) << log.text();
  long long usecs = std::stoll(log.text().substr(at + prefix.size()));
  // The clock reads themselves cost a little board time.
  EXPECT_GE(usecs, 100000);
  EXPECT_LT(usecs, 100050) << log.text();
  EXPECT_NE(log.text().find(" usecs\n", at), std::string::npos) << log.text();
  local_irq_disable();
}

}  // namespace

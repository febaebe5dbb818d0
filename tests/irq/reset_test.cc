// Restart, halt and power-off: the board's hook runs first; without one (or when it
// returns) the other processor is stopped, a restart tries the restart handlers and
// reports its failure, and the machine stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"

#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/reboot.h>
#include "asm/cpu-info.h"
#include "asm/reboot.h"

using namespace krevo;

namespace {

// The kernel log on stderr, where the death test reads it.
void to_stderr(console*, const char* s, unsigned n) { std::fwrite(s, 1, n, stderr); }
console stderr_console;

void log_to_stderr() {
  std::snprintf(stderr_console.name, sizeof(stderr_console.name), "stderr");
  stderr_console.write = to_stderr;
  stderr_console.flags = CON_ENABLED;
  register_console(&stderr_console);
}

int handler_saw(notifier_block*, unsigned long, void* cmd) {
  std::fprintf(stderr, "restart handler: %s\n", static_cast<const char*>(cmd));
  return NOTIFY_DONE;
}
notifier_block restart_nb = {handler_saw, nullptr, 0};

void hook_says(const char* what) { std::fprintf(stderr, "hook: %s\n", what); }
void restart_hook(char* cmd) { hook_says(cmd); }  // returns: the restart goes on
void halt_hook() { machine_stop_status(7); }      // the board stops the run itself

TEST(ResetDeathTest, FailedRestartRunsTheHandlersAndHalts) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          log_to_stderr();
          current_cpu_data().udelay_val = 10;  // keeps the second of waiting short
          _machine_restart = restart_hook;
          (void)register_restart_handler(&restart_nb);
          char cmd[] = "now";
          machine_restart(cmd);
        });
      },
      ::testing::ExitedWithCode(0),
      "hook: now\nrestart handler: now\n[^\n]*Reboot failed -- System halted\n");
}

TEST(ResetDeathTest, HaltAndPowerOffGoThroughTheBoardHook) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          _machine_halt = halt_hook;
          machine_halt();
        });
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          pm_power_off = halt_hook;
          machine_power_off();
        });
      },
      ::testing::ExitedWithCode(7), "");
  // Without a hook the machine stops with interrupts off: here the firmware exit.
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] { machine_power_off(); });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

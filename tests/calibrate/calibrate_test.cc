// Delay-loop calibration: preset values, the measurement against a test tick on the
// virtual clock, and the one result line of the first calibration.
//
// The result line is printed once per kernel, so every case runs on a fresh kernel of its
// own: in a child process (a death test), with the log on stderr. A case ends by halting
// the box (exit status 0); a failed check panics (status 1) after saying what it found.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_errno_off.h"
#include "asm/cpu-info.h"
#include <krevo/delay.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/moduleparam.h>
#include <krevo/printk.h>
#include "krevo_test.h"
#include "log_capture.h"
#include "test_tick.h"

namespace k = krevo;
using krevo_test::KernelEnv;

namespace {

krevo::console stderr_console{};
void to_stderr(krevo::console*, const char* s, unsigned n) { log_to_stderr(s, n); }

void log_to_stderr() {
  std::snprintf(stderr_console.name, sizeof(stderr_console.name), "stderr");
  stderr_console.write = to_stderr;
  stderr_console.flags = k::CON_ENABLED;
  k::register_console(&stderr_console);
}

sim::Settings virtual_board() {
  sim::Settings s = KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  return s;
}

// Each pass of __delay is a poll point, which costs 20 ns of board time: a jiffy holds at
// most 50000 passes, and the approximation stops within 1/256 of its start below that.
constexpr unsigned long kMeasuredLpj = 49984;
static_assert(kMeasuredLpj <= 50000 && kMeasuredLpj >= 50000 - 50000 / 128);

// Runs a case in a fresh child; its stderr must match `line`.
#define EXPECT_CASE(body, line)                            \
  do {                                                     \
    krevo_test::set_death_test_style();                    \
    EXPECT_EXIT(body, ::testing::ExitedWithCode(0), line); \
  } while (0)

void expect_lpj(unsigned long want) {
  if (k::loops_per_jiffy != want)
    k::panic("loops_per_jiffy %lu, not %lu", k::loops_per_jiffy, want);
}

int lpj_option(const char* line) {
  // The main option pass, as start-up runs it.
  static char buf[64];
  std::snprintf(buf, sizeof(buf), "%s", line);
  k::parse_args("Booting kernel", buf, nullptr, 0, -1, -1, nullptr, k::unknown_bootoption);
  return 0;
}

// A fresh kernel on the virtual clock, logging to stderr: on0 runs on CPU 0, then on1 (when
// given) on CPU 1; the last of them halts the box.
void run_fresh(void (*on0)(), void (*on1)() = nullptr) {
  KernelEnv env(virtual_board());
  env.exit_on_kernel_stop();
  env.run([on0] {
    log_to_stderr();
    on0();
  });
  if (on1) env.run_on(1, on1);
}

// Calibrates the running processor against a test tick of its own.
void measure() {
  static krevo_test::TestTick tick(virtual_board());
  tick.install();
  k::calibrate_delay();
  tick.remove();
}

TEST(CalibrateDeathTest, PresetValues) {
  struct Case {
    const char* option;
    const char* line;
  };
  static const Case cases[] = {
      {"lpj=0x10000",
       "^Calibrating delay loop \\(skipped\\) preset value\\.\\. 131\\.07 BogoMIPS "
       "\\(lpj=65536\\)\n$"},
      {"lpj=499",
       "^Calibrating delay loop \\(skipped\\) preset value\\.\\. 0\\.99 BogoMIPS \\(lpj=499\\)\n$"},
      {"lpj=0777", "preset value\\.\\. 1\\.02 BogoMIPS \\(lpj=511\\)\n$"},
  };
  for (const Case& c : cases) {
    static const Case* cur;
    cur = &c;
    EXPECT_CASE(run_fresh([] {
                  lpj_option(cur->option);
                  k::calibrate_delay();  // interrupts off, no tick: nothing is measured
                  expect_lpj(k::preset_lpj);
                  k::machine_halt();
                }),
                c.line);
  }
}

TEST(CalibrateDeathTest, MeasuredAgainstTheTick) {
  EXPECT_CASE(run_fresh([] {
                expect_lpj(4096);
                measure();
                expect_lpj(kMeasuredLpj);
                // A processor calibrated once keeps its value, silently.
                k::loops_per_jiffy = 1;
                k::calibrate_delay();
                expect_lpj(kMeasuredLpj);
                k::machine_halt();
              }),
              "^Calibrating delay loop\\.\\.\\. 99\\.96 BogoMIPS \\(lpj=49984\\)\n$");
}

TEST(CalibrateDeathTest, SecondProcessorLogsNothing) {
  EXPECT_CASE(run_fresh(
                  [] {
                    lpj_option("lpj=100000");
                    k::calibrate_delay();
                    k::preset_lpj = 0;
                  },
                  [] {
                    measure();
                    // CPU 1 measured its own value, which is now the system-wide one.
                    expect_lpj(kMeasuredLpj);
                    k::machine_halt();
                  }),
              "^Calibrating delay loop \\(skipped\\) preset value\\.\\. 200\\.00 BogoMIPS "
              "\\(lpj=100000\\)\n$");
}

}  // namespace

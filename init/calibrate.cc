// Delay-loop calibration: the number of __delay loop passes that take one tick, measured
// against jiffies or preset with "lpj=".
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/printk.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/delay.h>

namespace krevo {

unsigned long loops_per_jiffy = 1ul << 12;
unsigned long preset_lpj;
unsigned long lpj_fine;

namespace {

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
bool printed;

// Precision of the binary approximation: the step stops at 1/256 of the base.
constexpr unsigned LPS_PREC = 8;

// Spins to the next tick; returns its jiffies value.
unsigned long tick_edge() {
  unsigned long start = jiffies;
  while (jiffies == start) cpu_relax();
  return jiffies;
}

unsigned long calibrate_delay_converge() {
  // Acceleration: ever longer delays (band b delays b * 4096 loops, 2^b passes each)
  // until the tick moves; the passes before the last underestimate one tick.
  unsigned long ticks = tick_edge();
  unsigned long trials = 0, band = 0, trial_in_band = 0;
  do {
    if (++trial_in_band == (1ul << band)) {
      ++band;
      trial_in_band = 0;
    }
    __delay((1ul << 12) * band);
    trials += band;
  } while (jiffies == ticks);
  trials -= band;
  unsigned long base = (1ul << 12) * trials;
  unsigned long step_base = (1ul << 12) * band;

  for (;;) {
    // Binary approximation: keep each step that still fits in one tick.
    unsigned long value = base, step = step_base;
    unsigned long chop_limit = base >> LPS_PREC;
    while (step > chop_limit) {
      value += step;
      ticks = tick_edge();
      __delay(value);
      if (jiffies != ticks) value -= step;
      step >>= 1;
    }
    // Every step kept: the start was far too low, so go again from here, wider.
    if (value + 2 * step != base + 2 * step_base) return value;
    base = value;
    step_base <<= 2;
  }
}

}  // namespace

unsigned long calibrate_delay_is_known() { return 0; }
void calibration_delay_done() {}

void calibrate_delay() {
  unsigned this_cpu = smp_processor_id();
  unsigned long lpj;
  if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
    lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
    if (!printed) pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (preset_lpj) {
    lpj = preset_lpj;
    if (!printed) pr_info("Calibrating delay loop (skipped) preset value.. ");
  } else if (lpj_fine && !printed) {
    lpj = lpj_fine;
    pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
  } else if ((lpj = calibrate_delay_is_known())) {
    // The platform knows the value: nothing to say.
  } else {
    if (!printed) pr_info("Calibrating delay loop... ");
    lpj = calibrate_delay_converge();
  }
  per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
  if (!printed)
    pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
  loops_per_jiffy = lpj;
  printed = true;
  calibration_delay_done();
}

int lpj_setup(char* str) {
  preset_lpj = simple_strtoul(str, nullptr, 0);
  return 1;
}

}  // namespace krevo

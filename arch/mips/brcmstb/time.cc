// The platform's time sources: the Count rate measured against the 27 MHz wake-up timer,
// and the wake-up timer as clock source and persistent clock (its reads are the chip
// code's, arch/mips/brcmstb/board.cc).
#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include "asm/io.h"
#include "asm/mipsregs.h"
#include "asm/time.h"

namespace krevo {

unsigned long brcm_cpu_khz;
unsigned int mips_hpt_frequency;

namespace {

// 20 ms of the reference clock: the measurement interval.
constexpr u32 kMeasureTicks = WKTMR_FREQ / 50;

DEFINE_SPINLOCK(wktmr_lock);

}  // namespace

cycle_t wktmr_cs_read(clocksource*) {
  wktmr_time t;
  {
    SpinLockIrqSave g(wktmr_lock);
    wktmr_read(&t);
  }
  return static_cast<cycle_t>(t.sec) * WKTMR_FREQ + t.pre;
}

clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(64),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {VDSO_CLOCK_NONE},
    .max_cycles = 0,
    .name = "wktmr",
    .list = {},
    .rating = 250,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CS_FLAG_CONTINUOUS,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

void read_persistent_clock(timespec* ts) {
  wktmr_time t;
  {
    SpinLockIrqSave g(wktmr_lock);
    wktmr_read(&t);
  }
  ts->tv_sec = static_cast<s32>(t.sec);
  ts->tv_nsec = static_cast<s32>(t.pre * 37);  // 1e9 / 27e6 rounded down to 37 ns a tick
}

void brcm_set_counter_rate(u32 n) {
  mips_hpt_frequency = n * 50;
  brcm_cpu_khz = n / 10;  // n * 100 / 1000, without the overflow of n * 100
  u32 counter_khz = mips_hpt_frequency / 1000;
  pr_info("Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
          static_cast<unsigned long>(n / 10000), counter_khz / 1000, counter_khz % 1000);
}

void plat_time_init() {
  pr_info("Measuring MIPS counter frequency...\n");
  wktmr_time start;
  wktmr_read(&start);
  write_c0_count(0);
  while (wktmr_elapsed(&start) < kMeasureTicks) {}
  brcm_set_counter_rate(read_c0_count());
  clocksource_wktmr.rating = 250;
  (void)__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ);
}

}  // namespace krevo

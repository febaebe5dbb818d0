// Time on the BMIPS box: the Count/Compare pair of each processor drives its clock
// events, the chip's 27 MHz wake-up timer is the clock source and persistent clock.
#pragma once
#include <krevo/clockchips.h>
#include <krevo/clocksource.h>
#include <krevo/interrupt.h>
#include <krevo/time.h>
#include <krevo/types.h>
#include "asm/traps.h"

namespace krevo {

// Nominal CPU clock in kHz: twice the Count rate.
extern unsigned long brcm_cpu_khz;
// Count frequency in Hz, measured at start-up.
extern unsigned int mips_hpt_frequency;

// The wake-up timer's reference clock.
constexpr u32 WKTMR_FREQ = 27000000;

// A reading of the wake-up timer: whole seconds and 27 MHz ticks into the second.
struct wktmr_time {
  u32 sec;
  u32 pre;
};
void wktmr_read(wktmr_time* t);
// 27 MHz ticks since t, modulo 2^32; wktmr_ticks_between does the arithmetic for two
// readings.
u32 wktmr_elapsed(const wktmr_time* t);
u32 wktmr_ticks_between(const wktmr_time* t, const wktmr_time* now);

extern clocksource clocksource_wktmr;
cycle_t wktmr_cs_read(clocksource* cs);

// Seconds of the wake-up timer; nanoseconds from its sub-second ticks.
void read_persistent_clock(timespec* ts);
// There is no writable clock: each of these returns -ENODEV.
int update_persistent_clock(timespec now);
int rtc_mips_set_mmss(unsigned long secs);
int rtc_mips_set_time(unsigned long secs);

// Start-up: measure the Count rate and register the clock source, then CPU 0's clock
// events.
void time_init();
void plat_time_init();
// Sets the rates from n counts in the 20 ms measurement and reports them.
void brcm_set_counter_rate(u32 n);
// Never called on this platform: a fatal programming error.
void plat_timer_setup();

// Count/Compare clock events of the calling processor: 0, or -ENXIO without a counter, a
// measured rate or a working Compare interrupt.
int r4k_clockevent_init();
// The processor lines of the Compare and performance-counter interrupts, as trap set-up
// finds them (asm/traps.h): 7, and negative for a performance interrupt sharing it.
int get_c0_compare_int();
int c0_compare_int_usable();
int mips_next_event(unsigned long delta, clock_event_device* evt);
void mips_event_handler(clock_event_device* dev);
irqreturn_t c0_compare_interrupt(int irq, void* dev_id);
extern irq_action c0_compare_irqaction;
extern int cp0_timer_irq_installed;
// A performance-counter interrupt that shares the timer line; null_perf_irq by default.
extern int (*perf_irq)();
int null_perf_irq();
// The processor's clock-event device.
clock_event_device* mips_clockevent_of(unsigned cpu);

}  // namespace krevo

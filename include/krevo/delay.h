// Busy-wait delays and their calibration.
#pragma once
#include <krevo/types.h>
#include "asm/delay.h"

namespace krevo {

// Loops of __delay per tick: the most recently calibrated processor's value (4096 before
// any calibration).
extern unsigned long loops_per_jiffy;
// From "lpj=" (0 when absent), and a timer-derived value nothing sets on this platform.
extern unsigned long preset_lpj;
extern unsigned long lpj_fine;

// Calibrates the running processor (interrupts on, the tick running, unless the value is
// preset or known) and logs the result the first time.
void calibrate_delay();
// Platform hooks: a known value (none here: 0), and the end of a calibration.
unsigned long calibrate_delay_is_known();
void calibration_delay_done();
// "lpj=": the preset value, in the base its prefix gives.
int lpj_setup(char* str);

// Busy-waits ms milliseconds.
inline void mdelay(unsigned long ms) {
  while (ms--) udelay(1000);
}

// Sleeps of at least msecs milliseconds (one jiffy more, so a sleep that starts just
// before a tick still lasts the whole time); the interruptible form ends early on a
// signal and returns the milliseconds left.
void msleep(unsigned msecs);
unsigned long msleep_interruptible(unsigned msecs);
// Sleeps at least min microseconds, waking no later than max where the timers allow.
void usleep_range(unsigned long min, unsigned long max);

}  // namespace krevo

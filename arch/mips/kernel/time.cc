// Start-up of the time sources, and the clock writes this box cannot do.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include "asm/time.h"

namespace krevo {

void time_init() {
  plat_time_init();
  (void)r4k_clockevent_init();
}

void plat_timer_setup() { BUG(); }

int update_persistent_clock(timespec) { return -ENODEV; }
int rtc_mips_set_mmss(unsigned long) { return -ENODEV; }
int rtc_mips_set_time(unsigned long) { return -ENODEV; }

}  // namespace krevo

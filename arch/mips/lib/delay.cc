// Busy-wait delays.
#include "asm/cpu-info.h"
#include "asm/delay.h"
#include "asm/hosted.h"

namespace krevo {

void __delay(unsigned long loops) {
  // Each pass is a poll point, as a spinning processor takes interrupts.
  while (loops) {
    loops--;
    hw_poll();
  }
}

void __udelay(unsigned long us) { __delay(udelay_loops(static_cast<u32>(us), current_cpu_data().udelay_val)); }

void __ndelay(unsigned long ns) { __delay(ndelay_loops(static_cast<u32>(ns), current_cpu_data().udelay_val)); }

}  // namespace krevo

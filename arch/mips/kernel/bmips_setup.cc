// BMIPS processor controls needed from the first instruction on.
#include "asm/bmips.h"
#include "asm/bootinfo.h"
#include "asm/mipsregs.h"

namespace krevo {

// Upper-memory window: on a BMIPS4380 the unmapped cached window is widened to 1 GB so
// that RAM up to physical 0x40000000 is reached without the TLB.
void bmips_enable_xks01() {
  u32 prid = read_c0_prid();
  u32 impl = (prid >> 8) & 0xFF, rev = prid & 0xFF;
  if (impl != 0xA0 || rev < 0x40 || rev > 0x6F) return;
  u32 v = read_c0(CP0_BRCM, 3);
  write_c0(CP0_BRCM, 3, (v & ~0x1FF0u) | 0x1200u);
}

}  // namespace krevo

namespace krevo {

// The processor clock in kHz as the clock divider leaves it (interim: 0 until the
// divider set-up measures it).
unsigned long brcm_adj_cpu_khz;

}  // namespace krevo

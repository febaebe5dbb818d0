// A cheap, fast-changing counter for weak seeding.
#pragma once
#include "asm/mipsregs.h"

namespace krevo {

// The free-running cycle counter (Count) on processors that identify a company in PRId
// or are recent enough; otherwise the TLB Random register, except on the two
// implementations whose Random register is unusable for this.
inline unsigned long random_get_entropy() {
  u32 prid = read_c0_prid();
  if ((prid & 0x00FF0000u) || prid >= 0x0450) return read_c0_count();
  unsigned imp = (prid >> 8) & 0xFF;
  if (imp == 0x03 || imp == 0x06) return 0;
  return read_c0_random();
}

}  // namespace krevo

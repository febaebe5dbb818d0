// BMIPS processor set-up.
#pragma once

namespace krevo {

// The processor clock in kHz as the clock divider leaves it.
extern unsigned long brcm_adj_cpu_khz;

}  // namespace krevo

// The processor clock as the start-up measurement finds it.
#pragma once

namespace krevo {

// Nominal CPU clock in kHz: twice the Count rate.
extern unsigned long brcm_cpu_khz;

}  // namespace krevo

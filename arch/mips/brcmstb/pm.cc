// Standby, suspend and wake-up (interim: the settings words, a DDR power-down setter
// that records its value, no suspend state and a halt-to-standby step that returns at
// once; "nopm").
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"

namespace krevo {

unsigned long brcm_pm_standby_flags;
unsigned long brcm_pm_standby_timeout;
u32 brcm_pm_time_at_wakeup[2];
int brcm_pm_halt_mode = 1;
int brcm_pm_ddr_timeout;

void brcm_pm_set_ddr_timeout(int value) { brcm_pm_ddr_timeout = value; }

int brcm_pm_suspend_state() { return 0; }

void brcm_pm_s3_cold_boot() {}

int nopm_setup(char*) {
  brcm_pm_enabled = 0;
  return 0;
}

}  // namespace krevo

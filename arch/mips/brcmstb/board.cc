// Chip identification and board set-up, restart and halt (interim: the hooks board
// start-up calls; restart resets the chip, halt returns to the firmware).
#include <krevo/kernel.h>
#include "asm/brcmstb.h"
#include "asm/io.h"

namespace krevo {

namespace {
constexpr u32 SUN_TOP_CTRL_RESET_SOURCE_ENABLE = 0x10404304;
constexpr u32 SUN_TOP_CTRL_SW_MASTER_RESET = 0x10404308;

void set_bit0(u32 reg) {
  uintptr_t a = phys_to_kseg0(reg);
  __raw_writel(__raw_readl(a) | 1, a);
  (void)__raw_readl(a);
}
}  // namespace

void bchip_check_compat() {}
void bchip_set_features() {}
void bchip_early_setup() {}
void board_pinmux_setup() {}

void brcm_machine_restart(char*) {
  set_bit0(SUN_TOP_CTRL_RESET_SOURCE_ENABLE);
  set_bit0(SUN_TOP_CTRL_SW_MASTER_RESET);
  for (;;) hw_wait();
}

void brcm_machine_halt() { machine_stop_status(0); }

}  // namespace krevo

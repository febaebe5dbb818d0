// The memory-window hooks board start-up calls (interim, weak: the platform's memory
// windows replace them). The hosted board maps physical 0x40000000 up at 0xC0000000 from
// power-on, as the wired entry would, and nothing checks for wrap-around yet.
#include "asm/brcmstb.h"

namespace krevo {

__attribute__((weak)) void plat_wired_tlb_setup() {}
__attribute__((weak)) void brcm_wraparound_check() {}

}  // namespace krevo

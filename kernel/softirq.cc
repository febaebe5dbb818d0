// Ending a soft-interrupt-disabled stretch (interim: no soft interrupt is raised yet, so
// nothing pending runs here).
#include <krevo/bottom_half.h>

namespace krevo {

void __local_bh_enable_ip(unsigned long, unsigned cnt) {
  barrier();
  preempt_count_sub(static_cast<s32>(cnt));
}

}  // namespace krevo

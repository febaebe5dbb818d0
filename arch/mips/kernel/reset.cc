// Stopping the box (interim: hands control back to the boot firmware).
#include <krevo/kernel.h>
#include "asm/bootinfo.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/hosted.h"
#include "asm/irqflags.h"

namespace krevo {

[[noreturn]] void machine_stop_status(int status) {
  local_irq_disable();
  if (cfe_seal == CFE_EPTSEAL) {
    if (!cfe_dispfunc) cfe_init(cfe_handle, 0, cfe_entry);
    cfe_exit(0, status);
  }
  for (;;) hw_wait();
}

void machine_halt() { machine_stop_status(0); }

}  // namespace krevo

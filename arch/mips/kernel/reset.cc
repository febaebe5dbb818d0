// Restart, halt and power-off: the board's hooks first, then the other processor is
// stopped and this one stays with interrupts off.
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/reboot.h>
#include "asm/bootinfo.h"
#include "asm/delay.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/hosted.h"
#include "asm/irqflags.h"
#include "asm/reboot.h"
#include "asm/smp.h"

namespace krevo {

void (*_machine_restart)(char* command);
void (*_machine_halt)();
void (*pm_power_off)();

namespace {

// The processor stops here for good, with interrupts off. On the hosted board the stop
// hands control back to the firmware (exit status 0), which ends the run.
[[noreturn]] void machine_hang() { machine_stop_status(0); }

}  // namespace

[[noreturn]] void machine_stop_status(int status) {
  local_irq_disable();
  if (cfe_seal == CFE_EPTSEAL) {
    if (!cfe_dispfunc) cfe_init(cfe_handle, 0, cfe_entry);
    cfe_exit(0, status);
  }
  for (;;) hw_wait();
}

// Stopping the other processor is the SMP code's; a board with one running processor
// has nothing to stop.
[[gnu::weak]] void smp_send_stop() {}

void machine_restart(char* command) {
  if (_machine_restart) _machine_restart(command);
  smp_send_stop();
  do_kernel_restart(command);
  for (int i = 0; i < 1000; i++) udelay(1000);
  pr_emerg("Reboot failed -- System halted\n");
  machine_hang();
}

void machine_halt() {
  if (_machine_halt) _machine_halt();
  smp_send_stop();
  machine_hang();
}

void machine_power_off() {
  if (pm_power_off) pm_power_off();
  smp_send_stop();
  machine_hang();
}

}  // namespace krevo

// The start-up sequence.
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include "asm/bootinfo.h"
#include "asm/irqflags.h"

namespace krevo {

extern const char krevo_banner[];

bool early_boot_irqs_disabled;

void start_kernel() {
  char* command_line = nullptr;

  set_task_stack_end_magic(&init_task);
  local_irq_disable();
  early_boot_irqs_disabled = true;
  pr_notice("%s", krevo_banner);
  setup_arch(&command_line);

  pr_notice("Kernel command line: %s\n", boot_command_line);
  pr_notice("Start-up goes no further yet: halting.\n");
  machine_halt();
}

}  // namespace krevo

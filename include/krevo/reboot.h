// Restarting, halting and powering off the machine.
#pragma once
#include <krevo/notifier.h>

namespace krevo {

// The restart handlers, called in priority order by do_kernel_restart with the reboot
// mode and the command; a handler that restarts the machine does not return.
int register_restart_handler(notifier_block* nb);
int unregister_restart_handler(notifier_block* nb);
void do_kernel_restart(char* cmd);
extern int reboot_mode;

[[noreturn]] void machine_restart(char* cmd);
// Restarts at once, without shutting anything down (a panic's restart).
void emergency_restart();
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();

}  // namespace krevo

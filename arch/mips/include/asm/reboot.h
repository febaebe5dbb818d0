// The platform's restart, halt and power-off hooks.
#pragma once

namespace krevo {

extern void (*_machine_restart)(char* command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

}  // namespace krevo

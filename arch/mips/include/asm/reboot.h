// The board's restart, halt and power-off hooks, set by board start-up; null when the
// board has none.
#pragma once

namespace krevo {

extern void (*_machine_restart)(char* command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

}  // namespace krevo

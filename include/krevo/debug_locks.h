// The one-way switch that stops lock debugging after its first report.
#pragma once

namespace krevo {

extern int debug_locks;         // 1 until the first lock-debugging report
extern int debug_locks_silent;  // that report leaves the console level alone

// Switches lock debugging off: 1 when it was on and the report may be printed.
int debug_locks_off();

}  // namespace krevo

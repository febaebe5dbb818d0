// The idle wait routine.
#pragma once

namespace krevo {

// The routine the idle loop calls with interrupts disabled (it returns with them
// enabled), or null when the processor is not to wait.
extern void (*cpu_wait)();

}  // namespace krevo

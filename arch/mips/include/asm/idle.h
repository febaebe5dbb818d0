// The idle wait routines and their choice.
#pragma once

namespace krevo {

// The routine the idle loop calls with interrupts disabled (it returns with them
// enabled), or null when the processor is not to wait.
extern void (*cpu_wait)();
// Set by the boot option "nowait".
extern bool nowait;

// Chooses cpu_wait (once, before the exception vectors are set up).
void check_wait();
// "nowait": the idle loop does not execute wait.
int wait_disable(char* s);
// One pass of the idle loop, entered with interrupts disabled; returns with them enabled.
void arch_cpu_idle();
// Enables interrupts and enters the wait block, which waits unless a reschedule is due
// (the block the interrupt entry's rollback knows).
void r4k_wait();
void __r4k_wait();
// Waits with interrupts still disabled unless a reschedule is due, then enables them.
void r4k_wait_irqoff();

}  // namespace krevo

// Trap handlers the exception vectors call, and the counters they keep.
#pragma once

namespace krevo {

struct pt_regs;

// Reserved instruction.
void do_ri(pt_regs* regs);

// The exception base the vectors are copied to.
extern unsigned long ebase;
// Per-processor exception set-up (Status, exception base, timer lines, ASID, caches).
void per_cpu_trap_init(bool is_boot_cpu);
// The processor lines of the Compare and performance-counter interrupts (-1: none), as
// per_cpu_trap_init finds them.
extern int cp0_compare_irq;
extern int cp0_perfcount_irq;
// Board hooks of the vector set-up.
extern void (*board_nmi_handler_setup)();
extern void (*board_ebase_setup)();

// Virtual-coherency exceptions taken on data and instruction accesses.
extern unsigned long vced_count, vcei_count;

}  // namespace krevo

// Trap handlers the exception vectors call, and the counters they keep.
#pragma once

namespace krevo {

struct pt_regs;

// Reserved instruction.
void do_ri(pt_regs* regs);

// The board's exception-base hook, run by trap set-up.
extern void (*board_ebase_setup)();

struct notifier_block;
// Adds a block to the chain the non-maskable interrupt calls.
int register_nmi_notifier(notifier_block* nb);

// Virtual-coherency exceptions taken on data and instruction accesses.
extern unsigned long vced_count, vcei_count;

}  // namespace krevo

// Trap handlers the exception vectors call, and the counters they keep.
#pragma once

namespace krevo {

struct pt_regs;

// Handlers behind the per-cause entry stubs.
void do_be(pt_regs* regs);
void do_bp(pt_regs* regs);
void do_ri(pt_regs* regs);
void do_cpu(pt_regs* regs);
void do_ov(pt_regs* regs);
void do_tr(pt_regs* regs);
void do_msa_fpe(pt_regs* regs, unsigned int msacsr);
void do_fpe(pt_regs* regs, unsigned long fcr31);
void do_ftlb();
void do_msa(pt_regs* regs);
void do_mdmx(pt_regs* regs);
void do_mcheck(pt_regs* regs);
void do_mt(pt_regs* regs);
void do_dsp(pt_regs* regs);
void do_reserved(pt_regs* regs);

// The exception base (0x80000000 here) and the handlers the general vector jumps through,
// by ExcCode.
extern unsigned long ebase;
extern unsigned long exception_handlers[32];

// The board's exception-base hook, run by trap set-up.
extern void (*board_ebase_setup)();

struct notifier_block;
// Adds a block to the chain the non-maskable interrupt calls.
int register_nmi_notifier(notifier_block* nb);

// Virtual-coherency exceptions taken on data and instruction accesses.
extern unsigned long vced_count, vcei_count;

}  // namespace krevo

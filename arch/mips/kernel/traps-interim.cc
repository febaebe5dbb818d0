// Trap handlers and vector globals (interim, until the trap handlers and their vector
// set-up land and replace these weak forms: an exception they do not handle yet stops
// the kernel).
#include <krevo/kernel.h>
#include <krevo/sched.h>

#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/traps.h"

namespace krevo {

void do_ade(pt_regs* regs);
void do_watch(pt_regs* regs);

__attribute__((weak)) unsigned long ebase = 0x80000000ul;
__attribute__((weak)) unsigned long exception_handlers[32];

namespace {

[[noreturn]] void unhandled(pt_regs* regs) {
  unsigned code = (read_c0_cause() & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE;
  panic("Unhandled exception %u at %08lx", code, regs ? static_cast<unsigned long>(regs->cp0_epc) : 0ul);
}

}  // namespace

__attribute__((weak)) void do_ade(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_be(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_bp(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_cpu(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_ov(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_tr(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_msa_fpe(pt_regs* regs, unsigned int) { unhandled(regs); }
__attribute__((weak)) void do_fpe(pt_regs* regs, unsigned long) { unhandled(regs); }
__attribute__((weak)) void do_ftlb() { unhandled(nullptr); }
__attribute__((weak)) void do_msa(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_mdmx(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_watch(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_mcheck(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_mt(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_dsp(pt_regs* regs) { unhandled(regs); }
__attribute__((weak)) void do_reserved(pt_regs* regs) { unhandled(regs); }

}  // namespace krevo

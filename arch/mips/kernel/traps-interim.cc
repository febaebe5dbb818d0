// The address-error handler (interim, until unaligned-access emulation lands and replaces
// this weak form: such an exception stops the kernel).
#include <krevo/kernel.h>
#include <krevo/sched.h>

#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/traps.h"

namespace krevo {

void do_ade(pt_regs* regs);

namespace {

[[noreturn]] void unhandled(pt_regs* regs) {
  unsigned code = (read_c0_cause() & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE;
  panic("Unhandled exception %u at %08lx", code, regs ? static_cast<unsigned long>(regs->cp0_epc) : 0ul);
}

}  // namespace

__attribute__((weak)) void do_ade(pt_regs* regs) { unhandled(regs); }

}  // namespace krevo

// The page-fault slow path (interim, until the fault handling lands and replaces this
// weak form: a fault that the TLB handlers pass on stops the kernel).
#include <krevo/kernel.h>

#include "asm/ptrace.h"
#include "asm/tlbex.h"

namespace krevo {

__attribute__((weak)) void do_page_fault(pt_regs* regs, unsigned long write, unsigned long address) {
  panic("Unhandled page fault (%s) at %08lx, epc %08lx", write ? "write" : "read", address,
        static_cast<unsigned long>(regs->cp0_epc));
}

}  // namespace krevo

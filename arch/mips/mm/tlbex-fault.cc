// The slow paths of the generated TLB handlers: native stubs that the handlers jump to
// when their fast path cannot settle a fault. Each saves the whole frame, goes back to
// kernel mode with interrupts as the faulting code had them and hands the fault to
// do_page_fault, then returns through the common exception exit.
#include <krevo/kernel.h>

#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/stackframe.h"
#include "asm/tlbex.h"

namespace krevo {

namespace {

template <unsigned long kWrite>
void tlb_do_page_fault() {
  pt_regs frame{};
  pt_regs* regs = save_some(&frame);
  save_rest(regs);
  const u32 address = read_c0_badvaddr();
  // Kernel mode; the interrupt enable stays as it was.
  write_c0_status((read_c0_status() & ~(ST0_KSU | ST0_ERL | ST0_EXL)) | ST0_CU0);
  regs->cp0_badvaddr = address;
  do_page_fault(regs, kWrite, address);
  ret_from_exception(regs);
}

template <void (*Stub)()>
void gate(u32) {
  Stub();
}

u32 addr_of(void (*fn)()) { return static_cast<u32>(reinterpret_cast<uintptr_t>(fn)); }

}  // namespace

void tlb_do_page_fault_0() { tlb_do_page_fault<0>(); }
void tlb_do_page_fault_1() { tlb_do_page_fault<1>(); }

void bind_tlb_fault_gates() {
  hw_bind_gate(addr_of(tlb_do_page_fault_0), gate<tlb_do_page_fault_0>);
  hw_bind_gate(addr_of(tlb_do_page_fault_1), gate<tlb_do_page_fault_1>);
}

}  // namespace krevo

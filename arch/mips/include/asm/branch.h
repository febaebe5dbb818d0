// Resuming after an instruction in a branch delay slot: where the branch at EPC sends
// execution, and the address after an instruction of the 16-bit instruction sets.
#pragma once
#include <krevo/types.h>
#include "asm/mipsregs.h"
#include "asm/ptrace.h"

namespace krevo {

// Whether the exception hit an instruction in a branch delay slot.
inline bool delay_slot(const pt_regs* regs) { return regs->cp0_cause & CAUSEF_BD; }

// Carries out the branch at EPC (taken or not, linking as it links) and leaves EPC where
// execution continues after its delay slot. 0 (an instruction that is no branch leaves
// EPC alone), or a negative value after which the caller must not go on: the signal, if
// any, has been sent.
int __compute_return_epc(pt_regs* regs);
// The same for the instruction already read from EPC.
int __compute_return_epc_for_insn(pt_regs* regs, u32 insn);
// EPC past the faulting instruction: the next instruction, or in a delay slot where the
// branch goes.
int compute_return_epc(pt_regs* regs);

// The 16-bit instruction sets (EPC with bit 0 set). The address after the instruction at
// EPC; EPC past a MIPS16e instruction (and its delay slot for the jumps), and past a
// microMIPS instruction and its delay slot. 0 or -EFAULT (SIGSEGV sent) as above.
u32 __isa_exception_epc(pt_regs* regs);
int __MIPS16e_compute_return_epc(pt_regs* regs);
int __microMIPS_compute_return_epc(pt_regs* regs);
// microMIPS branches are not evaluated: never a branch.
inline int __mm_isBranchInstr(pt_regs*, void*, unsigned long*) { return 0; }
// The registers the 3-bit fields of the 16-bit encodings name.
extern const u8 reg16to32[8];

}  // namespace krevo

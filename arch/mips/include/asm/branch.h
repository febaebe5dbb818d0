// Resuming after an instruction in a branch delay slot.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct pt_regs;

// Moves EPC past the faulting instruction: by 4, or, in a delay slot (Cause.BD), to where
// the branch at EPC goes. 0, or a negative error after a signal has been sent.
int __compute_return_epc(pt_regs* regs);
int compute_return_epc(pt_regs* regs);

}  // namespace krevo

// Trap handlers the exception vectors call.
#pragma once

namespace krevo {

struct pt_regs;

// Reserved instruction.
void do_ri(pt_regs* regs);

}  // namespace krevo

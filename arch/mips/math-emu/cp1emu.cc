// The floating-point emulator (interim: none yet; every FP instruction is an illegal
// instruction for the task, and no delay-slot frame is ever built).
#include <krevo/signal_types.h>
#include "asm/fpu_emulator.h"

namespace krevo {

int fpu_emulator_cop1Handler(pt_regs*, mips_fpu_struct*, int, void __user**) { return SIGILL; }

int do_dsemulret(pt_regs*) { return 0; }

bool dsemul_thread_cleanup(task_struct*) { return false; }

}  // namespace krevo

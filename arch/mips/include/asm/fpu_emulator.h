// The floating-point instruction emulator.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct pt_regs;
struct task_struct;
struct mips_fpu_struct;

// Emulates the FP instructions at EPC on the thread's FP context: 0, or a signal number
// (the fault address in *fault_addr for SIGSEGV and SIGBUS).
int fpu_emulator_cop1Handler(pt_regs* xcp, mips_fpu_struct* ctx, int has_fpu,
                             void __user** fault_addr);
// Non-zero when a break was the return from an emulator delay-slot frame, which it ends.
int do_dsemulret(pt_regs* xcp);
// Frees the task's delay-slot frames; true when it had one in use.
bool dsemul_thread_cleanup(task_struct* tsk);

}  // namespace krevo

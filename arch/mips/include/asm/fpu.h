// The FP context of tasks. This core has no FPU, so a task's FP context always lives in
// its thread record (`thread_struct::fpu`) and the FP emulator works on it there; the
// register-level routines that would move it into and out of an FPU exist for a core
// that has one and are reached only behind the FPU test (`cpu_has_fpu`).
//
// For the signal-frame and register-set code: read and write a task's context with the
// accessors below after `lose_fpu(1)` (which leaves the record up to date), create it with
// `init_fp_ctx` before a first write, and read FCSR with `fp_fcr31`.
#pragma once
#include <krevo/compiler.h>
#include <krevo/sched.h>
#include <krevo/types.h>

namespace krevo {

// What every FP register of a context holds at the task's first FP use.
constexpr u64 FP_CTX_INIT = 0x7FF800007FF80000ull;
// FCSR's condition bits: code 0 is bit 23, code n > 0 bit 24 + n.
constexpr u32 fpu_cc_bit(unsigned cc) { return cc ? 1u << (24 + cc) : 1u << 23; }

// Register-level routines (32-bit FP register mode). _save_fp stores FCSR and the 16
// even registers as 64-bit values into slots 0, 2, ..., 30 of the task's record;
// _restore_fp loads them back, FCSR last; _init_fpu enables the FPU (Status.CU1), sets
// FCSR and every single register to 0xFFFFFFFF. Only for a core with an FPU: on this
// one reaching them is a kernel bug.
void _save_fp(task_struct* tsk);
void _restore_fp(task_struct* tsk);
void _init_fpu(u32 fcsr);
// The same for a signal frame: the live FP registers to or from a user sigcontext's
// register area (32 64-bit slots) and its FCSR word; 0, or -EFAULT when a user access
// faults.
[[nodiscard]] int _save_fp_context(void __user* fpregs, void __user* csr);
[[nodiscard]] int _restore_fp_context(void __user* fpregs, void __user* csr);

// Whether the current task's FP state is live in the FPU (thread flag 16).
bool is_fpu_owner();
// Gives up the FPU: with save, a live state goes to the thread record first; Status.CU1
// is cleared in the live Status and the task's frame. Without an FPU nothing is live and
// the record is always current.
void lose_fpu(int save);
// Creates the task's FP context at its first FP use: every register FP_CTX_INIT, FCSR
// the processor's default, the used-FP mark set. False when it had one already.
bool init_fp_ctx(task_struct* target);
// The task's FCSR as FP instructions see it now (from the FPU when it owns it).
u32 fp_fcr31(task_struct* tsk);

// Whether the task's FP registers are 32-bit (FR = 0, thread flag 27).
bool fp_regs_32bit(task_struct* tsk);
// Single register idx of a context: with 32-bit registers the odd ones are the upper
// halves of the even slots; with 64-bit registers each is the lower half of its own.
u32 get_fpr32(const mips_fpu_struct* ctx, unsigned idx, bool regs32);
void set_fpr32(mips_fpu_struct* ctx, unsigned idx, bool regs32, u32 value);
inline u64 get_fpr64(const mips_fpu_struct* ctx, unsigned idx) { return ctx->fpr[idx]; }
inline void set_fpr64(mips_fpu_struct* ctx, unsigned idx, u64 value) { ctx->fpr[idx] = value; }

}  // namespace krevo

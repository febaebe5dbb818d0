// The FP context of tasks: where it lives, its first creation, and the register-level
// routines of a core with an FPU (this one has none, so they are only behind its test).
#include <krevo/kernel.h>
#include <krevo/sched.h>

#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"

namespace krevo {

// Coprocessor 1 moves have no counterpart on this core: the FPU routines are reached only
// when the processor reports an FPU, which it never does, so arriving here is a bug.
void _save_fp(task_struct*) { BUG_ON(!cpu_has_fpu()); }
void _restore_fp(task_struct*) { BUG_ON(!cpu_has_fpu()); }
void _init_fpu(u32) { BUG_ON(!cpu_has_fpu()); }
int _save_fp_context(void __user*, void __user*) {
  BUG_ON(!cpu_has_fpu());
  return 0;
}
int _restore_fp_context(void __user*, void __user*) {
  BUG_ON(!cpu_has_fpu());
  return 0;
}

bool is_fpu_owner() { return test_ti_thread_flag(current_thread_info(), TIF_USEDFPU); }

void lose_fpu(int save) {
  if (!is_fpu_owner()) return;
  task_struct* tsk = current;
  if (save) _save_fp(tsk);
  clear_c0_status(ST0_CU1);
  clear_ti_thread_flag(current_thread_info(), TIF_USEDFPU);
  stack_pt_regs(tsk->stack)->cp0_status &= ~ST0_CU1;
}

bool init_fp_ctx(task_struct* target) {
  if (target->flags & PF_USED_MATH) return false;
  for (u64& r : target->thread.fpu.fpr) r = FP_CTX_INIT;
  target->thread.fpu.fcr31 = boot_cpu_data().fpu_csr31;
  target->thread.fpu.msacsr = 0;
  target->flags |= PF_USED_MATH;
  return true;
}

u32 fp_fcr31(task_struct* tsk) {
  // A live FCSR is only ever the running task's; this core keeps none.
  if (tsk == current && is_fpu_owner()) BUG_ON(!cpu_has_fpu());
  return tsk->thread.fpu.fcr31;
}

bool fp_regs_32bit(task_struct* tsk) {
  return test_ti_thread_flag(task_thread_info(tsk), TIF_32BIT_FPREGS);
}

namespace {
// The 32-bit half that holds single register idx.
unsigned fpr32_shift(unsigned idx, bool regs32) { return (regs32 && (idx & 1)) ? 32 : 0; }
unsigned fpr32_slot(unsigned idx, bool regs32) { return regs32 ? (idx & ~1u) : idx; }
}  // namespace

u32 get_fpr32(const mips_fpu_struct* ctx, unsigned idx, bool regs32) {
  return static_cast<u32>(ctx->fpr[fpr32_slot(idx, regs32)] >> fpr32_shift(idx, regs32));
}

void set_fpr32(mips_fpu_struct* ctx, unsigned idx, bool regs32, u32 value) {
  u64& slot = ctx->fpr[fpr32_slot(idx, regs32)];
  unsigned shift = fpr32_shift(idx, regs32);
  slot = (slot & ~(0xFFFFFFFFull << shift)) | (static_cast<u64>(value) << shift);
}

}  // namespace krevo

// Frame saves and the return paths back to the interrupted code.
//
// The processor state of an exception is the interpreted register file (hw_get_regs)
// and coprocessor 0; native kernel code leaves the register file alone, so what a
// partial save does not store stays live in it until the return, as in the registers
// of the box.
#include <krevo/sched.h>

#include "asm/bootinfo.h"
#include "asm/mipsregs.h"
#include "asm/notify_resume.h"
#include "asm/stackframe.h"
#include "asm/syscall.h"

namespace krevo {

namespace {

enum : unsigned { R_AT = 1, R_V0 = 2, R_V1 = 3, R_A0 = 4, R_T0 = 8, R_S0 = 16, R_T8 = 24, R_T9 = 25,
                  R_GP = 28, R_SP = 29, R_FP = 30, R_RA = 31 };

// Status bits the return keeps from the live register: CU1, FR and the interrupt mask.
constexpr u32 kLiveStatusBits = 0x2400FF00;
constexpr u32 kStubClear = ST0_EXL | ST0_ERL | ST0_KSU;

u32 thread_flags() { return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED); }

void resume_userspace(pt_regs* regs);

// Rescheduling and notification work on the way back to user mode.
void work_pending(pt_regs* regs, u32 flags) {
  while (flags & tif_bit(TIF_NEED_RESCHED)) {
    schedule();
    stub_irq_disable();
    flags = thread_flags();
    if (!(flags & _TIF_WORK_MASK)) return restore_all(regs);
  }
  do_notify_resume(regs, nullptr, flags);
  resume_userspace(regs);
}

// Returning to user mode: no work left, or the work first.
void resume_userspace(pt_regs* regs) {
  if (!user_mode(regs)) return restore_all(regs);
  stub_irq_disable();
  u32 flags = thread_flags();
  if (flags & _TIF_WORK_MASK) return work_pending(regs, flags);
  restore_all(regs);
}

// The work after a system call whose flags met the exit mask.
void syscall_exit_work(pt_regs* regs, u32 flags) {
  if (!user_mode(regs)) return restore_all(regs);
  if (!(flags & _TIF_SYSCALL_EXIT_TRACE)) return work_pending(regs, flags);
  stub_irq_enable();
  syscall_trace_leave(regs);
  resume_userspace(regs);
}

}  // namespace

u32 entry_cpu_slot() { return read_c0_context() >> 25; }

void stub_irq_enable() { write_c0_status((read_c0_status() & ~kStubClear) | ST0_CU0 | ST0_IE); }
void stub_irq_disable() { write_c0_status((read_c0_status() & ~(kStubClear | ST0_IE)) | ST0_CU0); }

pt_regs* save_some(pt_regs* kernel_frame) {
  hw_regs* r = hw_get_regs();
  u32 status = read_c0_status();
  pt_regs* regs = kernel_frame;
  if (!(status & ST0_CU0)) {
    // From user mode: the frame below the task's kernelsp; gp is its thread information.
    u32 ksp = static_cast<u32>(kernelsp[entry_cpu_slot()]);
    regs = reinterpret_cast<pt_regs*>(static_cast<uintptr_t>(ksp)) - 1;
    hw_set_gp(ksp & ~THREAD_MASK);
  }
  regs->regs[R_SP] = r->gpr[R_SP];
  regs->regs[R_V1] = r->gpr[R_V1];
  regs->regs[R_V0] = r->gpr[R_V0];
  for (unsigned i = 0; i < 4; i++) regs->regs[R_A0 + i] = r->gpr[R_A0 + i];
  regs->regs[R_T9] = r->gpr[R_T9];
  regs->regs[R_GP] = r->gpr[R_GP];
  regs->regs[R_RA] = r->gpr[R_RA];
  regs->cp0_status = status;
  regs->cp0_cause = read_c0_cause();
  regs->cp0_epc = read_c0_epc();
  regs->regs[0] = 0;
  return regs;
}

void save_static(pt_regs* regs) {
  const hw_regs* r = hw_get_regs();
  for (unsigned i = 0; i < 8; i++) regs->regs[R_S0 + i] = r->gpr[R_S0 + i];
  regs->regs[R_FP] = r->gpr[R_FP];
}

void save_rest(pt_regs* regs) {
  const hw_regs* r = hw_get_regs();
  regs->regs[R_AT] = r->gpr[R_AT];
  for (unsigned i = 0; i < 8; i++) regs->regs[R_T0 + i] = r->gpr[R_T0 + i];
  regs->regs[R_T8] = r->gpr[R_T8];
  save_static(regs);
  regs->hi = r->hi;
  regs->lo = r->lo;
}

void restore_partial(pt_regs* regs) {
  hw_regs* r = hw_get_regs();
  // One write does both steps of the box (interrupts off, then the frame's Status): what
  // it writes has EXL set, so no interrupt can come in between either way.
  u32 live = read_c0_status();
  write_c0_status((regs->cp0_status & ~kLiveStatusBits) | (live & kLiveStatusBits));
  write_c0_epc(regs->cp0_epc);
  r->gpr[R_RA] = regs->regs[R_RA];
  r->gpr[R_GP] = regs->regs[R_GP];
  r->gpr[R_T9] = regs->regs[R_T9];
  for (unsigned i = 0; i < 4; i++) r->gpr[R_A0 + i] = regs->regs[R_A0 + i];
  r->gpr[R_V1] = regs->regs[R_V1];
  r->gpr[R_V0] = regs->regs[R_V0];
  r->gpr[R_SP] = regs->regs[R_SP];
  hw_eret();
}

void restore_all(pt_regs* regs) {
  hw_regs* r = hw_get_regs();
  r->hi = regs->hi;
  r->lo = regs->lo;
  for (unsigned i = 0; i < 8; i++) r->gpr[R_T0 + i] = regs->regs[R_T0 + i];
  r->gpr[R_T8] = regs->regs[R_T8];
  r->gpr[R_AT] = regs->regs[R_AT];
  for (unsigned i = 0; i < 8; i++) r->gpr[R_S0 + i] = regs->regs[R_S0 + i];
  r->gpr[R_FP] = regs->regs[R_FP];
  restore_partial(regs);
}

// To kernel mode the frame goes back at once: no rescheduling, no signal delivery.
static void __ret_from_irq(pt_regs* regs) {
  if (!user_mode(regs)) return restore_all(regs);
  resume_userspace(regs);
}

void ret_from_exception(pt_regs* regs) {
  stub_irq_disable();
  __ret_from_irq(regs);
}

void ret_from_irq(pt_regs* regs, pt_regs* saved_frame) {
  current_thread_info()->regs = saved_frame;
  __ret_from_irq(regs);
}

void syscall_exit(pt_regs* regs) {
  stub_irq_disable();
  u32 flags = thread_flags();
  if (flags & _TIF_WORK_SYSCALL_EXIT) return syscall_exit_work(regs, flags);
  restore_all(regs);
}

void syscall_exit_partial(pt_regs* regs) {
  stub_irq_disable();
  u32 flags = thread_flags();
  if (flags & _TIF_WORK_SYSCALL_EXIT) {
    // The work may return through the full restore: the frame gets the rest of the
    // registers first, so that they are preserved.
    save_rest(regs);
    return syscall_exit_work(regs, flags);
  }
  restore_partial(regs);
}

pt_regs* current_user_frame() {
  return reinterpret_cast<pt_regs*>(static_cast<uintptr_t>(kernelsp[entry_cpu_slot()])) - 1;
}

}  // namespace krevo

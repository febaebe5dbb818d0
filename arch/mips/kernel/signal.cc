// Signal delivery on the way back to user mode: the restart of an interrupted system
// call, the o32 signal frames on the user stack, and their undoing in sigreturn.
//
// Frames are reached only through the user-copy routines: a fault gives -EFAULT (a frame
// that cannot be built) or the forced SIGSEGV (a frame that cannot be read back).
#include <krevo/errno.h>
#include <krevo/highmem.h>
#include <krevo/init.h>
#include <krevo/memcontrol.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/irqflags.h"
#include "asm/notify_resume.h"
#include "asm/ptrace.h"
#include "asm/stackframe.h"
#include "asm/syscall.h"
#include "asm/dsemul.h"
#include "asm/uaccess.h"
#include "asm/ucontext.h"
#include "asm/vdso.h"

namespace krevo {

namespace {

enum : unsigned { R_V0 = 2, R_A0 = 4, R_A1 = 5, R_A2 = 6, R_A3 = 7, R_K0 = 26, R_T9 = 25, R_SP = 29, R_RA = 31 };

template <class T>
T __user* user_at(u32 addr) {
  return reinterpret_cast<T __user*>(static_cast<uintptr_t>(addr));
}
u32 user_addr(const void __user* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The whole of [addr, addr + size) lies below the kernel half.
bool frame_in_user_space(u32 addr, u32 size) { return __access_ok(addr, size, USER_DS); }

// FP registers in the thread record: every one with 64-bit registers, the even ones
// (each an even/odd pair) with 32-bit registers.
unsigned fpr_step() { return fp_regs_32bit(current) ? 2 : 1; }

int copy_fp_to_sigcontext(sigcontext __user* sc) {
  const mips_fpu_struct* ctx = &current->thread.fpu;
  int err = 0;
  for (unsigned i = 0; i < NUM_FPU_REGS; i += fpr_step()) err |= __put_user(get_fpr64(ctx, i), &sc->sc_fpregs[i]);
  err |= __put_user(ctx->fcr31, &sc->sc_fpc_csr);
  return err;
}

int copy_fp_from_sigcontext(sigcontext __user* sc) {
  mips_fpu_struct* ctx = &current->thread.fpu;
  int err = 0;
  for (unsigned i = 0; i < NUM_FPU_REGS; i += fpr_step()) {
    u64 v = 0;
    err |= __get_user(v, &sc->sc_fpregs[i]);
    set_fpr64(ctx, i, v);
  }
  u32 fcr31 = 0;
  err |= __get_user(fcr31, &sc->sc_fpc_csr);
  ctx->fcr31 = fcr31;
  return err;
}

// Where the DSP accumulators (hi1, lo1, ... lo3, the thread record's order) sit in a
// sigcontext.
constexpr u32 sigcontext::*kDspAccumulators[NUM_DSP_REGS] = {
    &sigcontext::sc_hi1, &sigcontext::sc_lo1, &sigcontext::sc_hi2,
    &sigcontext::sc_lo2, &sigcontext::sc_hi3, &sigcontext::sc_lo3,
};

// The hardware transfer of a core with an FPU.
int hw_save_fp_context(sigcontext __user* sc) { return _save_fp_context(sc->sc_fpregs, &sc->sc_fpc_csr); }
int hw_restore_fp_context(sigcontext __user* sc) { return _restore_fp_context(sc->sc_fpregs, &sc->sc_fpc_csr); }

// The extended context after the frame's mask: its end marker is accepted; MSA state
// cannot be restored here (SIGSYS); anything else is a bad frame.
int restore_extcontext(u32 addr) {
  u32 magic = 0;
  if (__get_user(magic, user_at<extcontext>(addr))) return -EFAULT;
  if (magic == END_EXTCONTEXT_MAGIC) return 0;
  if (magic == MSA_EXTCONTEXT_MAGIC) return SIGSYS;
  return -EINVAL;
}

// Restarting the system call the frame failed in: its number again, its a3 again, and
// the syscall instruction once more.
void restart_syscall(pt_regs* regs, u32 nr) {
  regs->regs[R_V0] = nr;
  regs->regs[R_A3] = regs->regs[R_K0];
  regs->cp0_epc -= 4;
}

// Points the task at the handler with its frame.
void enter_handler(pt_regs* regs, const ksignal* ksig, u32 frame, u32 a1, u32 a2, void __user* sig_return) {
  regs->regs[R_A0] = static_cast<u32>(ksig->sig);
  regs->regs[R_A1] = a1;
  regs->regs[R_A2] = a2;
  regs->regs[R_SP] = frame;
  regs->regs[R_RA] = user_addr(sig_return);
  regs->regs[R_T9] = regs->cp0_epc = ksig->ka.sa_handler;
}

const mips_abi& task_abi() {
  // Every task runs o32 code; one that no program start has given an ABI yet runs it too.
  const mips_abi* abi = current->thread.abi;
  return abi ? *abi : mips_abi_o32;
}

void __user* vdso_trampoline(u32 offset) {
  mm_struct* mm = current->mm;
  u32 base = mm ? static_cast<u32>(reinterpret_cast<uintptr_t>(mm->context.vdso)) : 0;
  return user_at<void>(base + offset);
}

}  // namespace

int (*save_fp_context)(sigcontext __user* sc) = copy_fp_to_sigcontext;
int (*restore_fp_context)(sigcontext __user* sc) = copy_fp_from_sigcontext;

const mips_abi mips_abi_o32 = {
    setup_frame,
    setup_rt_frame,
    NR_restart_syscall,
    offsetof(sigcontext, sc_fpregs),
    offsetof(sigcontext, sc_fpc_csr),
    offsetof(sigcontext, sc_used_math),
    VDSO_SIGRETURN_OFFSET,
    VDSO_RT_SIGRETURN_OFFSET,
};
static_assert(offsetof(sigcontext, sc_fpregs) == 272 && offsetof(sigcontext, sc_fpc_csr) == 532 &&
              offsetof(sigcontext, sc_used_math) == 540 && NR_restart_syscall == 4253);

int fpcsr_pending(u32 __user* fpcsr) {
  u32 csr = 0;
  if (__get_user(csr, fpcsr)) return -EFAULT;
  // The causes whose exception is enabled, and the unimplemented operation (always).
  u32 pending = csr & (((csr << 5) & 0x1F000u) | 0x20000u);
  if (!pending) return 0;
  if (__put_user(csr & ~pending, fpcsr)) return -EFAULT;
  return SIGFPE;
}

int protected_save_fp_context(sigcontext __user* sc) {
  task_struct* t = current;
  if (!(t->flags & PF_USED_MATH)) return __put_user(u32{0}, &sc->sc_used_math);
  u32 used = USED_FP;
  if (!fp_regs_32bit(t)) used |= USED_FR1;
  if (test_ti_thread_flag(current_thread_info(), TIF_HYBRID_FPREGS)) used |= USED_HYBRID_FPRS;
  for (;;) {
    pagefault_disable();
    int err = (cpu_has_fpu() && is_fpu_owner()) ? save_fp_context(sc) : copy_fp_to_sigcontext(sc);
    pagefault_enable();
    if (!err) break;
    // Touch the first and last register slots and FCSR with faults allowed (they cover
    // every page of the area), then try again; a frame that still faults is bad.
    err = __put_user(u64{0}, &sc->sc_fpregs[0]) | __put_user(u64{0}, &sc->sc_fpregs[31]) |
          __put_user(u32{0}, &sc->sc_fpc_csr);
    if (err) return err;
  }
  return __put_user(used, &sc->sc_used_math);
}

int protected_restore_fp_context(sigcontext __user* sc) {
  task_struct* t = current;
  u32 used = 0;
  int err = __get_user(used, &sc->sc_used_math);
  if (used & USED_FP)
    t->flags |= PF_USED_MATH;
  else
    t->flags &= ~PF_USED_MATH;
  if (err || !(used & USED_FP)) {
    lose_fpu(0);
    return err;
  }
  int sig = fpcsr_pending(&sc->sc_fpc_csr);
  if (sig < 0) return sig;
  for (;;) {
    pagefault_disable();
    err = (cpu_has_fpu() && is_fpu_owner()) ? restore_fp_context(sc) : copy_fp_from_sigcontext(sc);
    pagefault_enable();
    if (!err) break;
    u64 probe64 = 0;
    u32 probe32 = 0;
    err = __get_user(probe64, &sc->sc_fpregs[0]) | __get_user(probe64, &sc->sc_fpregs[31]) |
          __get_user(probe32, &sc->sc_fpc_csr);
    if (err) return err;
  }
  if (used & USED_EXTCONTEXT) {
    int ext = restore_extcontext(user_addr(sc) + EXTCONTEXT_OFFSET);
    if (ext) return ext;
  }
  return sig;
}

int setup_sigcontext(pt_regs* regs, sigcontext __user* sc) {
  int err = __put_user(u64{regs->cp0_epc}, &sc->sc_pc);
  err |= __put_user(u64{0}, &sc->sc_regs[0]);
  for (unsigned i = 1; i < 32; i++) err |= __put_user(u64{regs->regs[i]}, &sc->sc_regs[i]);
  err |= __put_user(u64{regs->hi}, &sc->sc_mdhi);
  err |= __put_user(u64{regs->lo}, &sc->sc_mdlo);
  if (cpu_has_dsp()) {
    const mips_dsp_state& dsp = current->thread.dsp;
    for (unsigned i = 0; i < NUM_DSP_REGS; i++) err |= __put_user(dsp.dspr[i], &(sc->*kDspAccumulators[i]));
    err |= __put_user(dsp.dspcontrol, &sc->sc_dsp);
  }
  err |= protected_save_fp_context(sc);
  return err;
}

int restore_sigcontext(pt_regs* regs, sigcontext __user* sc) {
  // An interrupted call that would restart through its restart block fails with EINTR.
  current->restart_block.fn = do_no_restart_syscall;
  u64 v = 0;
  int err = __get_user(v, &sc->sc_pc);
  regs->cp0_epc = static_cast<u32>(v);
  err |= __get_user(v, &sc->sc_mdhi);
  regs->hi = static_cast<u32>(v);
  err |= __get_user(v, &sc->sc_mdlo);
  regs->lo = static_cast<u32>(v);
  if (cpu_has_dsp()) {
    mips_dsp_state& dsp = current->thread.dsp;
    for (unsigned i = 0; i < NUM_DSP_REGS; i++) err |= __get_user(dsp.dspr[i], &(sc->*kDspAccumulators[i]));
    err |= __get_user(dsp.dspcontrol, &sc->sc_dsp);
  }
  // Status and the restart word stay the kernel's: never from user memory.
  for (unsigned i = 1; i < 32; i++) {
    err |= __get_user(v, &sc->sc_regs[i]);
    regs->regs[i] = static_cast<u32>(v);
  }
  if (err) return -EFAULT;
  return protected_restore_fp_context(sc);
}

u32 get_sigframe(const ksignal* ksig, const pt_regs* regs, u32 size) {
  // The 32 bytes below the stack pointer are left alone.
  u32 sp = regs->regs[R_SP] - 32;
  const task_struct* t = current;
  if ((ksig->ka.sa_flags & SA_ONSTACK) && t->sas_ss_size && !on_sig_stack(sp)) sp = t->sas_ss_sp + t->sas_ss_size;
  return (sp - size) & ~7u;
}

int setup_frame(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set) {
  u32 at = get_sigframe(ksig, regs, sizeof(sigframe));
  if (!frame_in_user_space(at, sizeof(sigframe))) return -EFAULT;
  auto* frame = user_at<sigframe>(at);
  int err = setup_sigcontext(regs, &frame->sf_sc);
  if (__copy_to_user(&frame->sf_mask, set, sizeof(*set))) err = -EFAULT;
  if (err) return -EFAULT;
  enter_handler(regs, ksig, at, 0, user_addr(&frame->sf_sc), sig_return);
  return 0;
}

int setup_rt_frame(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set) {
  u32 at = get_sigframe(ksig, regs, sizeof(rt_sigframe));
  if (!frame_in_user_space(at, sizeof(rt_sigframe))) return -EFAULT;
  auto* frame = user_at<rt_sigframe>(at);
  int err = copy_siginfo_to_user(frame->rs_info, &ksig->info);
  err |= __put_user(u32{0}, &frame->rs_uc.uc_flags);
  err |= __put_user(u32{0}, &frame->rs_uc.uc_link);
  err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[R_SP]);
  err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
  if (__copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set))) err = -EFAULT;
  if (err) return -EFAULT;
  enter_handler(regs, ksig, at, user_addr(frame->rs_info), user_addr(&frame->rs_uc), sig_return);
  return 0;
}

void do_signal(pt_regs* regs) {
  task_struct* t = current;
  thread_info* ti = current_thread_info();
  const mips_abi& abi = task_abi();
  ksignal ksig;
  if (get_signal(&ksig)) {
    sigset_t* oldset = test_ti_thread_flag(ti, TIF_RESTORE_SIGMASK) ? &t->saved_sigmask : &t->blocked;
    (void)dsemul_thread_rollback(regs);
    if (regs->regs[0]) {
      switch (regs->regs[R_V0]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
          regs->regs[R_V0] = EINTR;
          break;
        case ERESTARTSYS:
          if (!(ksig.ka.sa_flags & SA_RESTART)) {
            regs->regs[R_V0] = EINTR;
            break;
          }
          [[fallthrough]];
        case ERESTARTNOINTR:
          restart_syscall(regs, regs->regs[0]);
          break;
        default:
          break;
      }
      regs->regs[0] = 0;  // acted on: never restarted twice
    }
    int ret = (ksig.ka.sa_flags & SA_SIGINFO)
                  ? abi.setup_rt_frame(vdso_trampoline(abi.vdso_rt_sigreturn), &ksig, regs, oldset)
                  : abi.setup_frame(vdso_trampoline(abi.vdso_sigreturn), &ksig, regs, oldset);
    signal_setup_done(ret != 0, &ksig, 0);
    return;
  }
  if (regs->regs[0]) {
    switch (regs->regs[R_V0]) {
      case ERESTARTNOHAND:
      case ERESTARTSYS:
      case ERESTARTNOINTR:
        restart_syscall(regs, regs->regs[0]);
        break;
      case ERESTART_RESTARTBLOCK:
        restart_syscall(regs, abi.restart);
        break;
      default:
        break;
    }
    regs->regs[0] = 0;
  }
  if (test_ti_thread_flag(ti, TIF_RESTORE_SIGMASK)) {
    clear_ti_thread_flag(ti, TIF_RESTORE_SIGMASK);
    set_current_blocked(&t->saved_sigmask);
  }
}

void do_notify_resume(pt_regs* regs, void*, u32 thread_info_flags) {
  local_irq_enable();
  thread_info* ti = current_thread_info();
  if (thread_info_flags & tif_bit(TIF_SIGPENDING)) do_signal(regs);
  if (thread_info_flags & tif_bit(TIF_NOTIFY_RESUME)) {
    clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
    if (task_work_pending(current)) task_work_run();
    mem_cgroup_handle_over_high();
  }
  // No probes are placed in user code: the breakpoint work has nothing to do.
  clear_ti_thread_flag(ti, TIF_UPROBE);
}

namespace {

// What both signal returns do with the frame at `at` (its size, where its mask and
// sigcontext are): the blocked mask and the registers from it; then a signal the
// restore asks for is forced. The result: 0, or -EFAULT for a bad frame.
int restore_frame(pt_regs* regs, u32 at, u32 size, u32 mask_offset, u32 sc_offset) {
  sigset_t blocked;
  if (!frame_in_user_space(at, size) || __copy_from_user(&blocked, user_at<sigset_t>(at + mask_offset), sizeof(blocked)))
    return -EFAULT;
  set_current_blocked(&blocked);
  int sig = restore_sigcontext(regs, user_at<sigcontext>(at + sc_offset));
  if (sig > 0) force_sig(sig, current);
  return sig < 0 ? sig : 0;
}

}  // namespace

// Both find their frame at the user sp. The frame was saved in part: the rest first, so
// that whatever is not restored goes back as it was.
long sys_sigreturn(pt_regs* regs) {
  save_rest(regs);
  if (restore_frame(regs, regs->regs[R_SP], sizeof(sigframe), offsetof(sigframe, sf_mask), offsetof(sigframe, sf_sc)))
    force_sig(SIGSEGV, current);
  syscall_return_frame(regs);
  return 0;
}

long sys_rt_sigreturn(pt_regs* regs) {
  constexpr u32 uc = offsetof(rt_sigframe, rs_uc);
  save_rest(regs);
  u32 at = regs->regs[R_SP];
  int err = restore_frame(regs, at, sizeof(rt_sigframe), uc + offsetof(ucontext, uc_sigmask),
                          uc + offsetof(ucontext, uc_mcontext));
  if (!err) err = restore_altstack(user_at<stack_t>(at + uc + offsetof(ucontext, uc_stack)));
  if (err) force_sig(SIGSEGV, current);
  syscall_return_frame(regs);
  return 0;
}

int signal_setup() {
  if (cpu_has_fpu()) {
    save_fp_context = hw_save_fp_context;
    restore_fp_context = hw_restore_fp_context;
  }
  return 0;
}
arch_initcall(signal_setup);

}  // namespace krevo

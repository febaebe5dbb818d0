// The o32 signal frames a handler is entered with: the classic frame (handlers without
// SA_SIGINFO) and the real-time frame with the signal information and a user context.
// Both are user ABI byte by byte; an extended context, when the used-math word announces
// one, starts right after the frame's mask.
#pragma once
#include <cstddef>
#include <krevo/compiler.h>
#include <krevo/signal_types.h>
#include <krevo/types.h>
#include "asm/sigcontext.h"

namespace krevo {

// An alternate-stack description as user memory holds it (base, size, flags).
struct stack_t {
  u32 ss_sp;
  u32 ss_size;
  u32 ss_flags;
};
static_assert(sizeof(stack_t) == 12);

// The signal information in user memory.
constexpr u32 SI_MAX_SIZE = 128;

struct ucontext {
  u32 uc_flags;  // written 0
  u32 uc_link;   // written 0
  stack_t uc_stack;
  u32 uc_pad;
  sigcontext uc_mcontext;
  sigset_t uc_sigmask;
};
static_assert(sizeof(ucontext) == 632);
static_assert(offsetof(ucontext, uc_stack) == 8 && offsetof(ucontext, uc_mcontext) == 24 &&
              offsetof(ucontext, uc_sigmask) == 616);

struct sigframe {
  u32 sf_ass[4];  // argument save area
  u32 sf_pad[2];
  sigcontext sf_sc;
  sigset_t sf_mask;
};
static_assert(sizeof(sigframe) == 632 && alignof(sigframe) == 8);
static_assert(offsetof(sigframe, sf_sc) == 24 && offsetof(sigframe, sf_mask) == 616);

struct rt_sigframe {
  u32 rs_ass[4];  // argument save area
  u32 rs_pad[2];
  u8 rs_info[SI_MAX_SIZE];
  ucontext rs_uc;
};
static_assert(sizeof(rt_sigframe) == 784 && alignof(rt_sigframe) == 8);
static_assert(offsetof(rt_sigframe, rs_info) == 24 && offsetof(rt_sigframe, rs_uc) == 152 &&
              offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_stack) == 160 &&
              offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_mcontext) == 176 &&
              offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_sigmask) == 768);

// The extended context follows the mask: 608 bytes after the start of the sigcontext.
constexpr u32 EXTCONTEXT_OFFSET = sizeof(sigcontext) + sizeof(sigset_t);
static_assert(offsetof(sigframe, sf_sc) + EXTCONTEXT_OFFSET == sizeof(sigframe) &&
              offsetof(rt_sigframe, rs_uc) + offsetof(ucontext, uc_mcontext) + EXTCONTEXT_OFFSET ==
                  sizeof(rt_sigframe));

struct pt_regs;

// How signal frames are built for an ABI: the builders, the number of the restart call,
// where the FP registers, FCSR and used-math word sit in its sigcontext, and the offsets
// of the return trampolines in the vDSO.
struct mips_abi {
  int (*setup_frame)(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set);
  int (*setup_rt_frame)(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set);
  u32 restart;
  u32 off_sc_fpregs, off_sc_fpc_csr, off_sc_used_math;
  u32 vdso_sigreturn, vdso_rt_sigreturn;
};

// The o32 description, which every task of this kernel uses.
extern const mips_abi mips_abi_o32;

// Delivery of the current task's next signal on its way back to user mode (regs: its
// user frame): an interrupted call's restart, the handler's frame, the saved mask.
void do_signal(pt_regs* regs);
// The user address a frame of `size` bytes for the signal gets: below the user sp less
// 32 bytes, or at the top of the alternate stack; 8-byte aligned.
u32 get_sigframe(const ksignal* ksig, const pt_regs* regs, u32 size);
// The two frame builders of o32 (the trampoline's user address, the signal, the frame,
// the mask to restore on return); 0 or -EFAULT.
int setup_frame(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set);
int setup_rt_frame(void __user* sig_return, ksignal* ksig, pt_regs* regs, sigset_t* set);
// The machine context into and out of a user sigcontext: 0, a negative error, or (on
// restoring) a signal to deliver on return.
[[nodiscard]] int setup_sigcontext(pt_regs* regs, sigcontext __user* sc);
[[nodiscard]] int restore_sigcontext(pt_regs* regs, sigcontext __user* sc);
[[nodiscard]] int protected_save_fp_context(sigcontext __user* sc);
[[nodiscard]] int protected_restore_fp_context(sigcontext __user* sc);
// Clears the enabled causes and the unimplemented-operation bit of a saved FCSR in user
// memory: SIGFPE when there were any, 0 when not, or -EFAULT.
[[nodiscard]] int fpcsr_pending(u32 __user* fpcsr);
// How FP registers that are live in the FPU move to and from a sigcontext (the hardware
// transfer with an FPU, the thread record without one); set by signal_setup.
extern int (*save_fp_context)(sigcontext __user* sc);
extern int (*restore_fp_context)(sigcontext __user* sc);
int signal_setup();
// The signal-return calls: they return to user mode with the frame's registers, never
// through a result.
long sys_sigreturn(pt_regs* regs);
long sys_rt_sigreturn(pt_regs* regs);

}  // namespace krevo

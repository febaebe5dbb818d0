// The processor's per-thread state kept in the task record (interim: the switch
// registers, the fault fields the trap and page-fault paths record and the user-copy
// fix-ups read, and the thread's floating-point context image).
#pragma once
#include <krevo/types.h>

namespace krevo {

// Watch register pairs a thread uses (more may be present), and a thread's hardware
// watch points: the WatchLo and WatchHi values of each used pair (WatchHi without its
// status bits).
constexpr unsigned NUM_WATCH_REGS = 4;
struct mips3264_watch_reg_state {
  u32 watchlo[NUM_WATCH_REGS];
  u16 watchhi[NUM_WATCH_REGS];
};

// The floating-point context of a thread: 32 64-bit registers and the control/status
// word. With 32-bit registers (Status.FR = 0) an odd register's value is held in the
// upper half of the preceding even register.
struct mips_fpu_struct {
  u64 fpr[32];
  u32 fcr31;
  u32 pad;
};

struct thread_struct {
  // What a context switch saves: the callee-saved registers s0-s7, sp, fp, ra and Status.
  u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
  u32 reg29, reg30, reg31;
  u32 cp0_status;
  u32 cp0_badvaddr;  // last faulting address
  u32 cp0_baduaddr;  // last faulting user-access address: what a user-copy fix-up reads
  u32 error_code;
  u32 trap_nr;
  mips_fpu_struct fpu;
  mips3264_watch_reg_state watch;
};

}  // namespace krevo

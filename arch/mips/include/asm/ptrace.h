// The exception register frame.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>
#include "asm/thread_info.h"

namespace krevo {

// 46 words at the top of the kernel stack: 8 words of argument space, the 32 general
// registers, Status, HI, LO, BadVAddr, Cause and EPC. Words 4-7 of the argument space
// carry system-call arguments 5-8; register 0's word is the restart marker (the number
// of a failed system call, else 0), register 26's the caller's a3 at system-call entry.
struct pt_regs {
  u32 pad0[8];
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;
  u32 cp0_cause;
  u32 cp0_epc;
};
static_assert(sizeof(pt_regs) == 46 * 4);
static_assert(offsetof(pt_regs, regs) == 32 && offsetof(pt_regs, cp0_status) == 160 &&
              offsetof(pt_regs, hi) == 164 && offsetof(pt_regs, lo) == 168 &&
              offsetof(pt_regs, cp0_badvaddr) == 172 && offsetof(pt_regs, cp0_cause) == 176 &&
              offsetof(pt_regs, cp0_epc) == 180);

// The 32 bytes above the frame at the top of a kernel stack, which entry never writes.
constexpr u32 PT_STACK_SPARE = 32;

// True when the frame was saved from user mode.
inline bool user_mode(const pt_regs* regs) { return regs->cp0_status & 0x10u; }

// The frame a task's entry from user mode builds: below the spare bytes at the top of its
// kernel stack.
inline pt_regs* stack_pt_regs(void* stack) {
  return reinterpret_cast<pt_regs*>(static_cast<char*>(stack) + THREAD_SIZE - PT_STACK_SPARE) - 1;
}

}  // namespace krevo

// --- Register access for debuggers --------------------------------------------------------

namespace krevo {

// The MIPS ptrace requests.
enum : long {
  PTRACE_GETREGS = 12, PTRACE_SETREGS = 13, PTRACE_GETFPREGS = 14, PTRACE_SETFPREGS = 15,
  PTRACE_GET_THREAD_AREA = 25, PTRACE_GET_WATCH_REGS = 208, PTRACE_SET_WATCH_REGS = 209,
};

// The numbered user-area registers of PEEKUSR and POKEUSR: 0-31 the general registers,
// 32-63 the FP registers, then these.
enum : unsigned long {
  FPR_BASE = 32, PC = 64, CAUSE = 65, BADVADDR = 66, MMHI = 67, MMLO = 68, FPC_CSR = 69, FPC_EIR = 70,
  DSP_BASE = 71, DSP_CONTROL = 77,
};

// The legacy register blocks: the general one (38 sign-extended 64-bit slots: registers
// 0-31, Lo, Hi, EPC, BadVAddr, Status, Cause) and the FP one (32 registers, FCSR, FIR).
constexpr unsigned PTRACE_REGS_BYTES = 38 * 8, PTRACE_FPREGS_BYTES = 32 * 8 + 2 * 4;
static_assert(PTRACE_REGS_BYTES == 304 && PTRACE_FPREGS_BYTES == 264);

// The watch-register block: its style (0, the MIPS32 layout) and that layout.
enum : u32 { pt_watch_style_mips32 = 0, pt_watch_style_mips64 = 1 };
struct mips32_watch_regs {
  u32 watchlo[8];
  u16 watchhi[8];      // the low 12 bits: the mask and the global bit
  u16 watch_masks[8];  // which watchhi bits each register can hold
  u32 num_valid;
};
struct pt_watch_regs {
  u32 style;
  u32 pad;
  union {
    mips32_watch_regs mips32;
    u8 mips64[104];  // the 64-bit layout's room
  };
};
static_assert(sizeof(pt_watch_regs) == 112);
static_assert(offsetof(pt_watch_regs, mips32) == 8 &&
              offsetof(pt_watch_regs, mips32) + offsetof(mips32_watch_regs, watchhi) == 40 &&
              offsetof(pt_watch_regs, mips32) + offsetof(mips32_watch_regs, watch_masks) == 56 &&
              offsetof(pt_watch_regs, mips32) + offsetof(mips32_watch_regs, num_valid) == 72);

// The general register set (note type 1): 45 words, the MIPS core-dump layout.
constexpr unsigned ELF_NGREG = 45, NT_PRSTATUS = 1, NT_PRFPREG = 2;
enum : unsigned {
  EF_R0 = 6, EF_R26 = 32, EF_R27 = 33, EF_R31 = 37, EF_LO = 38, EF_HI = 39, EF_CP0_EPC = 40,
  EF_CP0_BADVADDR = 41, EF_CP0_STATUS = 42, EF_CP0_CAUSE = 43,
};
// The FP register set (note type 2): 33 slots of 64 bits, the last FCSR and the word
// after it.
constexpr unsigned ELF_NFPREG = 33;

struct task_struct;
struct user_regset;

// The MIPS requests on a stopped, traced child; others go to ptrace_request.
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data);
// Ends the child's tracing: its watch points are no longer loaded.
void ptrace_disable(task_struct* child);

// The legacy blocks at a user address: 0, or -EIO for a bad buffer.
int ptrace_getregs(task_struct* child, void __user* data);
int ptrace_setregs(task_struct* child, const void __user* data);
int ptrace_getfpregs(task_struct* child, void __user* data);
int ptrace_setfpregs(task_struct* child, const void __user* data);
// The watch-register block: 0, -EIO (no usable watch registers, a bad buffer) or
// -EINVAL (a value the registers must not take).
int ptrace_get_watch_regs(task_struct* child, void __user* addr);
int ptrace_set_watch_regs(task_struct* child, const void __user* addr);

// The register-set callbacks of the two sets.
int gpr32_get(task_struct* target, const user_regset* regset, unsigned int pos, unsigned int count, void* kbuf,
              void __user* ubuf);
int gpr32_set(task_struct* target, const user_regset* regset, unsigned int pos, unsigned int count,
              const void* kbuf, const void __user* ubuf);
int fpr_get(task_struct* target, const user_regset* regset, unsigned int pos, unsigned int count, void* kbuf,
            void __user* ubuf);
int fpr_set(task_struct* target, const user_regset* regset, unsigned int pos, unsigned int count,
            const void* kbuf, const void __user* ubuf);

// The byte offset in pt_regs of the register a probe names ("r0" .. "r31", "c0_status",
// "hi", "lo", "c0_badvaddr", "c0_cause", "c0_epc"), or -EINVAL.
int regs_query_register_offset(const char* name);

}  // namespace krevo

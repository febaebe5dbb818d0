// The exception register frame.
#pragma once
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

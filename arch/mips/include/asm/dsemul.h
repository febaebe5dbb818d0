// Delay-slot emulation frames. When the FP emulator takes a branch whose delay slot holds
// an instruction it does not perform itself, that instruction runs in user mode from a
// frame of the process's frame page, followed by a break that brings the thread back to
// the branch's continuation.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>
#include "asm/uaccess.h"
#include "asm/vdso.h"

namespace krevo {

struct pt_regs;
struct task_struct;
struct mm_struct;

// The return trap of a frame: break with code 514 (BRK_MEMU).
constexpr u32 BREAK_MATH = 0x0202000Du;

// One frame in user memory (little-endian words): the instruction to run, then the
// return trap.
struct emuframe {
  u32 emul;
  u32 badinst;
};
static_assert(sizeof(emuframe) == 8);

// The frame page (mapped into every process at exec time) and its frames.
constexpr unsigned long EMUFRAME_PAGE = DSEMUL_PAGE;
constexpr unsigned EMUFRAME_COUNT = 4096 / sizeof(emuframe);
static_assert(EMUFRAME_COUNT == 512);

// Sets up the current thread's frame for instruction ir of the delay slot of the branch at
// branch_pc, continuing at cont_pc: 0 with EPC at the frame, -1 when ir is a NOP (nothing
// to run; the caller goes on at cont_pc), or SIGBUS when no frame could be had or written.
[[nodiscard]] int mips_dsemul(pt_regs* regs, u32 ir, unsigned long branch_pc,
                              unsigned long cont_pc);
// The break of a frame (code 514): true, with EPC at the continuation, when the thread had
// a frame, which is released; false (an ordinary breakpoint) otherwise.
[[nodiscard]] bool do_dsemulret(pt_regs* xcp);
// Before a signal frame is built: when EPC is inside the thread's frame, EPC goes back to
// the branch (the instruction has not run) or on to the continuation (it has), the frame is
// released and the result is true.
bool dsemul_thread_rollback(pt_regs* regs);
// Releases the task's frame (at thread exit); true when it had one.
bool dsemul_thread_cleanup(task_struct* tsk);
// Frees the frame bitmap of an address space going away.
void dsemul_mm_cleanup(mm_struct* mm);
// Releases frame idx of the address space and wakes the threads waiting for a frame.
void free_emuframe(int idx, mm_struct* mm);

}  // namespace krevo

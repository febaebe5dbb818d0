// The floating-point instruction emulator. This core has no FPU: every FP instruction of
// a user program traps, and the emulator performs it (and the FP instructions that follow
// it) on the thread's FP context.
#pragma once
#include <krevo/compiler.h>
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/dsemul.h"

namespace krevo {

struct pt_regs;
struct mips_fpu_struct;
struct dentry;

// Emulates the FP instructions at EPC on the thread's context: 0, or a signal number
// (SIGILL, SIGFPE, SIGBUS, SIGSEGV; the user address in *fault_addr for the faults of
// loads and stores). With has_fpu set it stops after one instruction.
[[nodiscard]] int fpu_emulator_cop1Handler(pt_regs* xcp, mips_fpu_struct* ctx, int has_fpu,
                                           void __user** fault_addr);

// A branch or jump and its delay-slot instruction, as fetched from EPC.
struct mm_decoded_insn {
  u32 insn;       // the instruction at EPC
  u32 next_insn;  // the one after it
};
// 1 when the instruction at EPC is a branch or jump, with *contpc where execution goes on
// after its delay slot (a link register is written as the branch would); 0 otherwise.
int isBranchInstr(pt_regs* regs, mm_decoded_insn dec_insn, unsigned long* contpc);

// The emulator's counters, one record per processor, counted without atomics on the
// processor that does the work.
struct mips_fpu_emulator_stats {
  u32 emulated;
  u32 loads;
  u32 stores;
  u32 cp1ops;
  u32 cp1xops;
  u32 errors;
  u32 ieee754_inexact;
  u32 ieee754_underflow;
  u32 ieee754_overflow;
  u32 ieee754_zerodiv;
  u32 ieee754_invalidop;
  u32 ds_emul;
};
static_assert(sizeof(mips_fpu_emulator_stats) == 12 * 4);
DECLARE_PER_CPU(mips_fpu_emulator_stats, fpuemustats);

// Counts one event of a counter on this processor.
inline void fpuemu_count(u32 mips_fpu_emulator_stats::*counter) { (fpuemustats.mine().*counter)++; }

// The counter at position `data` of the record (0 "emulated" .. 11 "ds_emul"), summed
// over the online processors; 0.
int fpuemu_stat_get(void* data, u64* val);
// Start-up (level 3): the "fpuemustats" directory under the architecture's debugfs
// directory with one read-only file per counter; 0, -ENODEV without that directory,
// -ENOMEM when an entry cannot be made.
int debugfs_fpuemu();

}  // namespace krevo

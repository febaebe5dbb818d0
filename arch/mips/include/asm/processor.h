// The processor's per-thread state kept in the task record: the switch registers, the
// FP context, the DSP state, the fault fields the trap and page-fault paths record and
// the user-copy fix-ups read, the thread's watch points and its signal-frame ABI.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct pt_regs;
struct mips_abi;

// Watch register pairs a thread uses (more may be present), and a thread's hardware
// watch points: the WatchLo and WatchHi values of each used pair (WatchHi without its
// status bits).
constexpr unsigned NUM_WATCH_REGS = 4;
struct mips3264_watch_reg_state {
  u32 watchlo[NUM_WATCH_REGS];
  u16 watchhi[NUM_WATCH_REGS];
};

// The floating-point context of a thread: 32 64-bit registers and the control/status
// word (FCSR). With 32-bit registers (Status.FR = 0) an odd single register's value is
// held in the upper half of the preceding even slot, so a double register n (n even) is
// slot n as a whole. This core has no FPU: the context always lives here and the FP
// emulator works on it (asm/fpu.h has the accessors).
constexpr unsigned NUM_FPU_REGS = 32;
struct mips_fpu_struct {
  u64 fpr[NUM_FPU_REGS];
  u32 fcr31;
  u32 msacsr;  // no MSA unit: always 0
};
static_assert(sizeof(mips_fpu_struct) == 264 && offsetof(mips_fpu_struct, fcr31) == 256);

// The DSP extension's accumulators 1-3 (hi1, lo1, hi2, lo2, hi3, lo3) and its control word.
constexpr unsigned NUM_DSP_REGS = 6;
struct mips_dsp_state {
  u32 dspr[NUM_DSP_REGS];
  u32 dspcontrol;
};
static_assert(sizeof(mips_dsp_state) == 7 * 4);

// No FP-emulator delay-slot frame in use.
constexpr u32 BD_EMUFRAME_NONE = 0x80000000u;

struct thread_struct {
  // What a context switch saves: the callee-saved registers s0-s7, sp, fp, ra and Status.
  // Natively only sp (reg29), s0 and s1 (a new kernel thread's function and argument) and
  // ra (where a new task's stack starts) are used.
  u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
  u32 reg29, reg30, reg31;
  u32 cp0_status;
  mips_fpu_struct fpu;
  u32 bd_emu_frame = BD_EMUFRAME_NONE;  // index of the FP emulator's delay-slot frame
  u32 bd_emu_branch_pc;  // the branch whose delay slot runs in that frame
  u32 bd_emu_cont_pc;    // where execution goes on once the frame's instruction has run
  mips_dsp_state dsp;
  u32 trap_nr;       // ExcCode of the last trap
  const mips_abi* abi;  // the signal-frame description of the task's ABI
  u32 cp0_badvaddr;  // last faulting address
  u32 cp0_baduaddr;  // last faulting user-access address: what a user-copy fix-up reads
  u32 error_code;
  mips3264_watch_reg_state watch;
};


// A new task's machine state (clone flags, user sp or kernel function, argument, the new
// task, the TLS value, which the clone flag 0x00080000 sets); 0.
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p,
                unsigned long tls);
// Prepares the current task's frame for a new program entered at pc with the stack sp.
void start_thread(pt_regs* regs, unsigned long pc, unsigned long sp);
// Copies the task record src into dst (the FP state saved first when it is live); 0.
int arch_dup_task_struct(task_struct* dst, task_struct* src);
// The machine-dependent part of a task's exit.
void exit_thread(task_struct* tsk);

// The FP register mode of the task's process: bit 0 64-bit FP registers (FR), bit 1
// hybrid registers (FRE). Setting it answers 0, or -EOPNOTSUPP for a mode the processor
// cannot give. (The host's headers name these as macros with a PR_ prefix.)
constexpr unsigned MIPS_FP_MODE_FR = 1u << 0, MIPS_FP_MODE_FRE = 1u << 1;
int mips_get_process_fp_mode(task_struct* task);
[[nodiscard]] int mips_set_process_fp_mode(task_struct* task, unsigned int value);

// The address a sleeping task waits in (0 when there is none to show); the address a
// task's switch resumes at; the stack pointer a new program gets from sp.
unsigned long get_wchan(task_struct* task);
unsigned long thread_saved_pc(task_struct* tsk);
unsigned long arch_align_stack(unsigned long sp);

// A stack dump of every online processor in the mask (the calling one first, unless
// excluded), waiting for the others; the end of the idle loop of a processor going away.
struct cpumask;
void arch_trigger_cpumask_backtrace(const cpumask* mask, bool exclude_self);
void arch_cpu_idle_dead();

}  // namespace krevo

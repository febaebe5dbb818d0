// Low-level entry and return: the exception vectors' code, the per-cause entry stubs
// that build the register frame, and the return paths back to the interrupted code.
//
// The stubs are native gates: each is bound at its own address in the kernel image,
// which is what `exception_handlers` holds and the general vector jumps to. A stub runs
// with the interpreted processor state of the exception (hw_get_regs, coprocessor 0 as
// the exception left it), saves it into a `pt_regs` frame (on the task's kernel stack
// below `kernelsp` when the exception came from user mode, on the current stack from
// kernel mode), calls its handler, and returns through the return paths, which load the
// frame back into the processor state and eret.
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/hosted.h"
#include "asm/ptrace.h"

namespace krevo {

struct task_struct;

// The code of the general exception vector (at most 128 bytes, for EBase + 0x180): jumps
// through `exception_handlers` by ExcCode. `except_vec4`: the placeholder of the dedicated
// interrupt vector, a branch to itself. Each runs from its first word to its `_end`.
extern const u32 except_vec3_generic[];
extern const u32 except_vec3_generic_end[];
extern const u32 except_vec4[];
extern const u32 except_vec4_end[];

// The entry stubs, installed in `exception_handlers` by their address.
void handle_int();
void rollback_handle_int();
void handle_adel();
void handle_ades();
void handle_ibe();
void handle_dbe();
void handle_bp();
void handle_ri();
void handle_ri_rdhwr();
void handle_cpu();
void handle_ov();
void handle_tr();
void handle_msa_fpe();
void handle_fpe();
void handle_ftlb();
void handle_msa();
void handle_mdmx();
void handle_watch();
void handle_mcheck();
void handle_mt();
void handle_dsp();
void handle_reserved();
void handle_sys();
// Binds the native gate of the entry stub whose address is addr (what an entry of
// `exception_handlers` holds), so that the general vector's jump there runs it; false
// when addr is no stub of this file.
bool bind_entry_gate(unsigned long addr);

// Frame saves. save_some stores what every entry saves (the old sp, v0, v1, a0-a3, t9,
// gp, ra, Status, Cause, EPC, register 0's word = 0) into the frame an exception from
// user mode gets below `kernelsp` (then gp is the task's thread information), or into
// `kernel_frame` when it came from kernel mode (Status.CU0 set); returns the frame.
pt_regs* save_some(pt_regs* kernel_frame);
// The rest of a full save: at, t0-t8, s0-s7, fp, HI, LO.
void save_rest(pt_regs* regs);
// s0-s7 and fp, which a system call saves only when it needs them.
void save_static(pt_regs* regs);

// Return paths (all with the frame of the interrupted code). Each ends with the frame
// loaded into the processor state and an eret: when it returns, the gate that took the
// exception returns to the interpreter, which resumes at the restored PC.
void ret_from_exception(pt_regs* regs);
// After an interrupt: the thread's current-frame pointer goes back to saved_frame.
void ret_from_irq(pt_regs* regs, pt_regs* saved_frame);
void syscall_exit(pt_regs* regs);
void syscall_exit_partial(pt_regs* regs);
void restore_all(pt_regs* regs);
void restore_partial(pt_regs* regs);

// Of the interrupt code: each processor's interrupt stack (THREAD_SIZE bytes; 0 while
// there is none, and interrupts then stay on the current stack) and the dispatch of the
// lines pending at an interrupt exception.
extern unsigned long irq_stack[NR_CPUS];
void plat_irq_dispatch();

// The idle wait block of the rollback: an interrupt inside [__r4k_wait, + 32) resumes at
// its start (declared weak: the interrupt glue provides it).
void __r4k_wait() __attribute__((weak));

// The context switch: saves prev's switch context and Status, makes next's thread
// information current (gp, this processor's kernelsp) and continues next where it
// switched away, with Status from next but the interrupt mask and IE of the running
// processor. Returns, once the caller runs again, the task that ran before that.
task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti);
// Where a new task's first switch-to lands (its stack made with krevo_init_stack):
// schedule_tail, then for a kernel thread its function (saved s0) with its argument
// (saved s1), then out through syscall_exit to the state its frame describes.
void ret_from_fork(void*);
void ret_from_kernel_thread(void*);

// Status changes of the stubs: kernel mode on CU0 with interrupts on (IE set) or off;
// EXL, ERL and KSU cleared.
void stub_irq_enable();
void stub_irq_disable();

// The frame of the running task's last entry from user mode: below its `kernelsp`.
pt_regs* current_user_frame();

// The processor's slot in the per-processor words: Context >> 25.
u32 entry_cpu_slot();

}  // namespace krevo

// Walking a kernel stack's frames. Kernel functions are native code: their frames form
// the host's frame-pointer chain. MIPS code the kernel runs (generated routines) has MIPS
// frames, found by analysing each function's prologue.
#pragma once

namespace krevo {

struct task_struct;

// A MIPS function's frame as its prologue builds it: the function and its size (how far
// to analyse), the frame size and the return-address slot (words from sp; -1 unknown).
struct mips_frame_info {
  void* func;
  unsigned long func_size;
  int frame_size;
  int pc_offset;
};

// Analyses the prologue: 0 with frame and slot found, 1 for a leaf (no return-address
// slot), -1 when there is no function.
int get_frame_info(mips_frame_info* info);

// The return address of the frame at *sp running pc, on the stack of stack_page
// (THREAD_SIZE bytes); moves *sp to the caller's frame and clears *ra. 0 when there is no
// further kernel frame. A native pc is walked by the frame-pointer chain (*sp is the
// frame pointer), a MIPS one by its prologue.
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp,
                                      unsigned long pc, unsigned long* ra);
// The same on the task's stack, or on a processor's interrupt stack when *sp lies there.
unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc,
                           unsigned long* ra);

// The scheduler's switch frame, analysed at start-up (MIPS code only: natively it stays
// unknown and the switch stack's frame chain is walked instead).
extern mips_frame_info schedule_mfi;
int frame_info_init();

}  // namespace krevo

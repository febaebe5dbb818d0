// The per-task block at the base of each kernel stack.
#pragma once
#include "asm/hosted.h"
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct pt_regs;

// Kernel stacks are THREAD_SIZE bytes aligned to THREAD_SIZE. The box uses 8 KB; native
// code on the hosted board needs deeper stacks (more so under the sanitizers), and every
// use derives from this one constant.
#ifdef KREVO_SANITIZE
constexpr unsigned THREAD_SHIFT = 18;
#else
constexpr unsigned THREAD_SHIFT = 16;
#endif
constexpr u32 THREAD_SIZE = 1u << THREAD_SHIFT;
constexpr u32 THREAD_MASK = THREAD_SIZE - 1;

struct thread_info {
  task_struct* task;
  u32 flags;
  u32 tp_value;
  u32 cpu;
  s32 preempt_count;
  u32 addr_limit;
  pt_regs* regs;
  s32 syscall;
};

// Bits of the flag word.
constexpr u32 TIF_SIGPENDING = 1, TIF_NEED_RESCHED = 2;

union thread_union {
  thread_info info;
  u32 stack[THREAD_SIZE / sizeof(u32)];
};

// The running task's thread information, kept in gp.
inline thread_info* current_thread_info() {
  return reinterpret_cast<thread_info*>(static_cast<uintptr_t>(hw_get_gp()));
}

}  // namespace krevo

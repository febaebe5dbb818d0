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

static_assert(sizeof(thread_info) == 32);
static_assert(offsetof(thread_info, flags) == 4 && offsetof(thread_info, tp_value) == 8 &&
              offsetof(thread_info, cpu) == 12 && offsetof(thread_info, preempt_count) == 16 &&
              offsetof(thread_info, addr_limit) == 20 && offsetof(thread_info, regs) == 24 &&
              offsetof(thread_info, syscall) == 28);

// Thread flag bits (the flags word of thread_info).
enum : unsigned {
  TIF_SIGPENDING = 1,           // signal pending
  TIF_NEED_RESCHED = 2,         // reschedule needed
  TIF_SYSCALL_AUDIT = 3,        // system-call auditing
  TIF_SECCOMP = 4,              // seccomp filtering
  TIF_NOTIFY_RESUME = 5,        // work to do on the way back to user mode
  TIF_UPROBE = 6,               // breakpointing on the way back to user mode
  TIF_RESTORE_SIGMASK = 9,      // restore the saved signal mask after a signal frame
  TIF_USEDFPU = 16,             // the task's FP state lives in the FPU
  TIF_NOHZ = 19,                // context tracking
  TIF_FIXADE = 20,              // emulate the task's unaligned accesses
  TIF_LOGADE = 21,              // log unaligned accesses (set by sysmips, read by nothing)
  TIF_LOAD_WATCH = 25,          // the task's watch points are loaded into the registers
  TIF_SYSCALL_TRACEPOINT = 26,  // system-call trace points
  TIF_32BIT_FPREGS = 27,        // 32-bit FP registers (FR = 0)
  TIF_HYBRID_FPREGS = 28,       // hybrid FP registers
  TIF_SYSCALL_TRACE = 31,       // system-call tracing
};
constexpr u32 tif_bit(unsigned b) { return 1u << b; }

// Work masks tested by the entry and return paths.
// Before returning to user mode from an exception or interrupt.
constexpr u32 _TIF_WORK_MASK =
    tif_bit(TIF_SIGPENDING) | tif_bit(TIF_NEED_RESCHED) | tif_bit(TIF_NOTIFY_RESUME) | tif_bit(TIF_UPROBE);
// Before each system call.
constexpr u32 _TIF_WORK_SYSCALL_ENTRY = tif_bit(TIF_SYSCALL_AUDIT) | tif_bit(TIF_SECCOMP) | tif_bit(TIF_NOHZ) |
                                        tif_bit(TIF_SYSCALL_TRACEPOINT) | tif_bit(TIF_SYSCALL_TRACE);
// Decides whether the exit trace hook runs.
constexpr u32 _TIF_SYSCALL_EXIT_TRACE =
    tif_bit(TIF_SYSCALL_AUDIT) | tif_bit(TIF_NOHZ) | tif_bit(TIF_SYSCALL_TRACEPOINT) | tif_bit(TIF_SYSCALL_TRACE);
// After each system call.
constexpr u32 _TIF_WORK_SYSCALL_EXIT = _TIF_WORK_MASK | _TIF_SYSCALL_EXIT_TRACE;
static_assert(_TIF_WORK_MASK == 0x66);
static_assert(_TIF_WORK_SYSCALL_ENTRY == 0x84080018);
static_assert(_TIF_SYSCALL_EXIT_TRACE == 0x84080008);
static_assert(_TIF_WORK_SYSCALL_EXIT == 0x8408006E);

inline bool test_ti_thread_flag(const thread_info* ti, unsigned flag) {
  return __atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & tif_bit(flag);
}
inline void set_ti_thread_flag(thread_info* ti, unsigned flag) {
  __atomic_fetch_or(&ti->flags, tif_bit(flag), __ATOMIC_RELAXED);
}
inline void clear_ti_thread_flag(thread_info* ti, unsigned flag) {
  __atomic_fetch_and(&ti->flags, ~tif_bit(flag), __ATOMIC_RELAXED);
}

union thread_union {
  thread_info info;
  u32 stack[THREAD_SIZE / sizeof(u32)];
};

// The running task's thread information, kept in gp.
inline thread_info* current_thread_info() {
  return reinterpret_cast<thread_info*>(static_cast<uintptr_t>(hw_get_gp()));
}

}  // namespace krevo

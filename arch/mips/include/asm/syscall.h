// The o32 system-call table and its handlers' calling convention.
//
// A table slot takes the frame of the call; `syscall_entry<fn>` hands fn its arguments
// in fn's own types: a0-a3 as the call passed them (or as a tracer or the indirect call
// left them in the frame) and words 4-7 of the frame, arguments 5-8 loaded from the user
// stack.
#pragma once
#include <type_traits>
#include <utility>

#include <krevo/types.h>
#include "asm/ptrace.h"
#include "asm/unistd_nr.h"

namespace krevo {

using sys_call_fn = long (*)(pt_regs* regs);

// Numbers 4000-4365, by index (number - 4000).
extern const sys_call_fn (&sys_call_table)[__NR_O32_Linux_syscalls];

// The common not-implemented handler: -ENOSYS.
long sys_ni_syscall();

// Argument n (0-7) of the system call whose frame is regs.
inline u32 syscall_arg(const pt_regs* regs, unsigned n) { return n < 4 ? regs->regs[4 + n] : regs->pad0[n]; }

namespace detail {
template <class T>
T syscall_word(u32 w) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(static_cast<uintptr_t>(w));
  else
    return static_cast<T>(w);
}
template <auto Fn>
struct syscall_caller;
template <class R, class... A, R (*Fn)(A...)>
struct syscall_caller<Fn> {
  static_assert(sizeof...(A) <= 8, "o32 passes at most 8 argument words");
  template <size_t... I>
  static long call([[maybe_unused]] pt_regs* regs, std::index_sequence<I...>) {
    return static_cast<long>(Fn(syscall_word<A>(syscall_arg(regs, I))...));
  }
  static long entry(pt_regs* regs) { return call(regs, std::index_sequence_for<A...>{}); }
};
}  // namespace detail

// The table slot of handler Fn.
template <auto Fn>
constexpr sys_call_fn syscall_entry = &detail::syscall_caller<Fn>::entry;

// The entry-trace hook: records the number, reports a traced task's stop, applies
// seccomp; returns the number to run, or -1 to skip the call.
long syscall_trace_enter(pt_regs* regs, long syscall);
// The exit-trace hook.
void syscall_trace_leave(pt_regs* regs);

// Encodes a handler's result r in the frame: -1133 <= r <= -1 is a failure (v0 = -r,
// a3 = 1, and the restart word gets the number in v0), anything else a success (v0 = r,
// a3 = 0).
void syscall_set_return_value(pt_regs* regs, long r);

// Ends a system call whose handler has put its result in the frame itself (v0 and a3):
// returns to the caller through syscall_exit, without the result encoding.
void syscall_return_direct(pt_regs* regs);
// The same for a handler that has filled the whole frame (the signal returns).
void syscall_return_frame(pt_regs* regs);

// The MIPS-specific system calls. Those that work on the caller's frame (the indirect
// call, pipe's second result, sysmips' direct return, fork and clone) take it as a
// table slot does.
long sys_syscall(pt_regs* regs);
long sys_set_thread_area(unsigned long addr);
long sys_sysmips(pt_regs* regs);
long sys_cachectl(unsigned long addr, int nbytes, int op);
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sysm_pipe(pt_regs* regs);
// fork and clone: the frame gets s0-s7 and fp first, so that the child starts with the
// caller's whole register set.
long __sys_fork(pt_regs* regs);
long __sys_clone(pt_regs* regs);
// execve and execveat: a new program leaves through the full return of its new frame.
long __sys_execve(pt_regs* regs);
long __sys_execveat(pt_regs* regs);

}  // namespace krevo

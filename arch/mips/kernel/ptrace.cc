// The system-call trace hooks (interim for the tracer's side: no task is traced yet, so
// there is no tracer to report a stop to; seccomp is applied).
#include <krevo/seccomp.h>

#include "asm/ptrace.h"
#include "asm/syscall.h"

namespace krevo {

long syscall_trace_enter(pt_regs*, long syscall) {
  thread_info* ti = current_thread_info();
  ti->syscall = static_cast<s32>(syscall);
  if (test_ti_thread_flag(ti, TIF_SECCOMP) && __secure_computing(nullptr) == -1) return -1;
  return syscall;
}

void syscall_trace_leave(pt_regs*) {}

}  // namespace krevo

// The system call a task is in, from its saved user register frame.
#include <krevo/errno.h>
#include <krevo/ptrace.h>
#include <krevo/sched.h>
#include <krevo/uaccess.h>
#include "asm/ptrace.h"

namespace krevo {

namespace {

// The indirect system call of the o32 convention: its first argument is the number of
// the call it stands for.
constexpr u32 NR_O32_SYSCALL = 4000;

// The user register frame: the 46 words below the top of the kernel stack less 32 bytes.
pt_regs* user_frame(task_struct* t) {
  return reinterpret_cast<pt_regs*>(static_cast<char*>(t->stack) + THREAD_SIZE - 32 - sizeof(pt_regs));
}

// Argument n (from 0): registers 4-7, then the 32-bit words at the user stack pointer
// + 4 n, read as user memory of the asking task (0 when that read fails).
unsigned long syscall_arg(const pt_regs* regs, unsigned n) {
  if (n < 4) return regs->regs[4 + n];
  u32 v = 0;
  const void* uaddr = reinterpret_cast<const void*>(static_cast<uintptr_t>(regs->regs[29] + 4 * n));
  if (copy_from_user(&v, uaddr, sizeof(v))) return 0;
  return v;
}

int collect_syscall(task_struct* target, long* callno, unsigned long args[6], unsigned int maxargs,
                    unsigned long* sp, unsigned long* pc) {
  if (!target->stack) {
    // No kernel stack: in no system call.
    *callno = -1;
    *sp = *pc = 0;
    return 0;
  }
  const pt_regs* regs = user_frame(target);
  *sp = regs->regs[29];
  *pc = regs->cp0_epc;
  // The number the target's own system-call entry recorded.
  *callno = task_thread_info(target)->syscall;
  if (*callno != -1 && maxargs > 0) {
    unsigned first = regs->regs[2] == NR_O32_SYSCALL ? 1 : 0;
    for (unsigned i = 0; i < maxargs; i++) args[i] = syscall_arg(regs, first + i);
  }
  return 0;
}

}  // namespace

int task_current_syscall(task_struct* target, long* callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long* sp, unsigned long* pc) {
  if (maxargs > 6) return -EINVAL;
  if (target == current) return collect_syscall(target, callno, args, maxargs, sp, pc);
  long state = READ_ONCE(target->state);
  if (!state) return -EAGAIN;  // running
  unsigned long ncsw = wait_task_inactive(target, state);
  if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
      wait_task_inactive(target, state) != ncsw)
    return -EAGAIN;  // it ran in between
  return 0;
}

}  // namespace krevo

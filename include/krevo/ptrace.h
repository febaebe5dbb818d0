// Queries on traced and stopped tasks.
#pragma once

namespace krevo {

struct task_struct;

// The system call the target is in: 0 with the call number (-1 for none), the first
// maxargs arguments, the user stack pointer and program counter; -EINVAL for more than
// 6 arguments, -EAGAIN when the target runs or does not stay stopped.
int task_current_syscall(task_struct* target, long* callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long* sp, unsigned long* pc);

}  // namespace krevo

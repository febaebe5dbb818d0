// Address spaces (interim: what the library needs of them).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct task_struct;

// Copies at most buflen bytes of the task's argument area into buffer; returns the
// count (0 for a task without an address space).
int get_cmdline(task_struct* task, char* buffer, int buflen);

}  // namespace krevo

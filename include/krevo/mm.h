// Address spaces and kernel-memory string copies (interim: what the library needs).
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;

// Copies at most len bytes of the task's argument area into buffer; returns the count
// (0 for a task without an address space).
int get_cmdline(task_struct* task, char* buffer, int buflen);

// New copies in kernel memory, or NULL when memory is short.
char* kstrdup(const char* s, gfp_t gfp);
char* kstrndup(const char* s, size_t max, gfp_t gfp);
void* kmemdup(const void* src, size_t len, gfp_t gfp);

}  // namespace krevo

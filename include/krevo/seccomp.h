// Seccomp filtering of system calls.
#pragma once

namespace krevo {

struct seccomp_data;

// Applies the current task's filters to the system call being entered; 0 lets it run,
// -1 skips it.
int __secure_computing(const seccomp_data* sd);

}  // namespace krevo

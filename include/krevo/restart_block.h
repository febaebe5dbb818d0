// How an interrupted system call resumes: the function and its saved arguments.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct timespec;

struct restart_block {
  long (*fn)(restart_block* restart);
  struct {
    int clockid;
    timespec __user* rmtp;
    u64 expires;
  } nanosleep;
};

// The function of a restart block that has nothing to resume.
long do_no_restart_syscall(restart_block* restart);
// Resumes the current task's interrupted call through its restart block.
long sys_restart_syscall();

}  // namespace krevo

// Generic system-call handlers that the architecture's table and wrappers call.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Maps len bytes of fd at page offset pgoff (units of 4096 bytes); the address or an
// error.
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);

// A new task as a copy of the caller (whose full register frame the architecture's
// wrapper has saved); the child's ID or an error.
long sys_fork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, int* parent_tidptr, unsigned long tls,
               int* child_tidptr);

// The caller's execution domain (0xFFFFFFFF only asks): the previous value.
long sys_personality(unsigned int personality);
// Moves the caller into the name space a name-space file's descriptor names.
long sys_setns(int fd, int nstype);

// Creates a pipe: fd[0] the read end, fd[1] the write end; 0 or an error.
int do_pipe_flags(int* fd, int flags);

}  // namespace krevo

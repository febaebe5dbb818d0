// Restarting an interrupted system call through the task's restart block.
#include <krevo/errno.h>
#include <krevo/restart_block.h>
#include <krevo/sched.h>

namespace krevo {

long do_no_restart_syscall(restart_block*) { return -EINTR; }

long sys_restart_syscall() {
  restart_block* restart = &current->restart_block;
  long (*fn)(restart_block*) = restart->fn ? restart->fn : do_no_restart_syscall;
  // A second restart finds nothing to resume.
  restart->fn = do_no_restart_syscall;
  return fn(restart);
}

}  // namespace krevo

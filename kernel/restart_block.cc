// The restart_syscall call: resumes the current task's interrupted call through its
// restart block.
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace krevo {

long sys_restart_syscall() {
  restart_block* restart = &current->restart_block;
  long (*fn)(restart_block*) = restart->fn ? restart->fn : do_no_restart_syscall;
  // A second restart finds nothing to resume.
  restart->fn = do_no_restart_syscall;
  return fn(restart);
}

}  // namespace krevo

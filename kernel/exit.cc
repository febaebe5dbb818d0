// Ending a task (interim: with no other task to switch to, the run ends: the task is
// marked exiting with its code and the box stops with the code's low byte as status).
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace krevo {

void do_exit(long code) {
  task_struct* tsk = current;
  tsk->flags |= PF_EXITING;
  tsk->exit_code = static_cast<int>(code);
  machine_stop_status(static_cast<int>(code & 0xFF));
}

}  // namespace krevo

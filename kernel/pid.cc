// Finding tasks by process id (interim: one name space and no pid hash; the task list
// and each process's threads are searched, the running task first).
#include <krevo/pid.h>
#include <krevo/sched.h>

namespace krevo {

task_struct* find_task_by_vpid(int nr) {
  if (nr <= 0) return nullptr;
  if (current->pid == nr) return current;
  task_struct* p;
  for_each_process(p) {
    if (p->pid == nr) return p;
    if (!p->signal) continue;
    task_struct* t;
    for_each_thread(p, t) if (t->pid == nr) return t;
  }
  return nullptr;
}

}  // namespace krevo

// Whether the current process is alone in its address space.
#include <krevo/rcupdate.h>
#include <krevo/sched.h>

namespace krevo {

bool current_is_single_threaded() {
  task_struct* task = current;
  mm_struct* mm = task->mm;
  if (atomic_read(&task->signal->live) != 1) return false;
  if (atomic_read(&mm->mm_users) == 1) return true;

  bool ret = false;
  task_struct* p;
  rcu_read_lock();
  for_each_process(p) {
    if (p->flags & PF_KTHREAD) continue;
    if (p == task->group_leader) continue;
    task_struct* t;
    for_each_thread(p, t) {
      mm_struct* tmm = READ_ONCE(t->mm);
      if (tmm) {
        if (tmm == mm) goto found;
        break;  // another address space: the rest of this process shares it
      }
      smp_rmb();  // an exiting thread: look at the next one
    }
  }
  ret = true;
found:
  rcu_read_unlock();
  return ret;
}

}  // namespace krevo

// Creating tasks (interim: fork and clone are not built; idle tasks of secondary
// processors get a task record and a kernel stack with its thread information; the task
// life cycle's fork replaces this).
#include <new>

#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/slab.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include "asm/page.h"

namespace krevo {

long sys_fork() { return -ENOSYS; }

long sys_clone(unsigned long, unsigned long, int*, unsigned long, int*) { return -ENOSYS; }

task_struct* fork_idle(int cpu) {
  auto* t = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
  if (!t) return nullptr;
  unsigned order = 0;
  while ((PAGE_SIZE << order) < THREAD_SIZE) order++;
  auto* ti = reinterpret_cast<thread_info*>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
  if (!ti) {
    kfree(t);
    return nullptr;
  }
  new (t) task_struct{};
  t->stack = ti;
  t->pid = 0;
  t->flags = PF_KTHREAD;
  t->group_leader = t;
  (void)strscpy(t->comm, cpu ? "swapper/1" : "swapper/0", TASK_COMM_LEN);
  ti->task = t;
  ti->cpu = static_cast<u32>(cpu);
  // The processor's idle task from the start: its first tick finds it running there.
  init_idle(t, cpu);
  return t;
}

}  // namespace krevo

namespace krevo {

// The last reference to a task record is gone (interim: records are their creators' to
// free; no task caches yet).
__attribute__((weak)) void __put_task_struct(task_struct*) {}

}  // namespace krevo

// Creating tasks (interim: no task can be created yet).
#include <krevo/errno.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>

namespace krevo {

long sys_fork() { return -ENOSYS; }

long sys_clone(unsigned long, unsigned long, int*, unsigned long, int*) { return -ENOSYS; }

}  // namespace krevo

namespace krevo {

// The last reference to a task record is gone (interim: records are their creators' to
// free; no task caches yet).
__attribute__((weak)) void __put_task_struct(task_struct*) {}

}  // namespace krevo

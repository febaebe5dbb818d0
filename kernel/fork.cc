// Creating tasks (interim: no task can be created yet).
#include <krevo/errno.h>
#include <krevo/syscalls.h>

namespace krevo {

long sys_fork() { return -ENOSYS; }

long sys_clone(unsigned long, unsigned long, int*, unsigned long, int*) { return -ENOSYS; }

}  // namespace krevo

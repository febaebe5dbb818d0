// Memory locking: who may lock memory.
#include <krevo/capability.h>
#include <krevo/mm.h>
#include <krevo/sched.h>

namespace krevo {

bool can_do_mlock() {
  if (task_rlimit(current, RLIMIT_MEMLOCK) != 0) return true;
  return capable(CAP_IPC_LOCK);
}

}  // namespace krevo

// The out-of-memory killer (interim): nothing is killed; tests script the answer.
#include <krevo/mm_fault.h>
#include <krevo/oom.h>

namespace krevo {

DEFINE_MUTEX(oom_lock);
oom_script interim_oom;

bool out_of_memory(oom_control* oc) {
  interim_oom.calls++;
  return interim_oom.answer ? interim_oom.answer(oc) : false;
}

bool tsk_is_oom_victim(task_struct*) { return false; }

// A user fault found no memory (interim: nothing is chosen; the access is taken again).
void pagefault_out_of_memory() {}

}  // namespace krevo

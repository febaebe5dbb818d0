// Thread machine state (interim: stack unwinding only; native kernel code has no MIPS
// frames to walk, so there is never a further frame).
#include "asm/stacktrace.h"

namespace krevo {

unsigned long unwind_stack(task_struct*, unsigned long*, unsigned long, unsigned long*) { return 0; }

}  // namespace krevo

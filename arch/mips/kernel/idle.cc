// Idle wait routines (interim: the routine pointer; nothing chooses a routine yet).
#include "asm/idle.h"

namespace krevo {

void (*cpu_wait)();

}  // namespace krevo

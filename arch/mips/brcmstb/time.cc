// The Count frequency measured at start-up (interim: nothing measures it yet, so the
// clock reads 0 until the measurement sets it).
#include "asm/time.h"

namespace krevo {

unsigned long brcm_cpu_khz;

}  // namespace krevo

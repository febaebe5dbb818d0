// Cache set-up (interim: the hosted caches hold no data, so there are no cache routines
// to choose).
#include "asm/bootinfo.h"

namespace krevo {

void cpu_cache_init() {}

}  // namespace krevo

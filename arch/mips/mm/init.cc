// Paging set-up (interim: the hosted board already reaches all of low memory; nothing
// builds zones or page tables yet).
#include "asm/bootinfo.h"

namespace krevo {

void paging_init() {}

}  // namespace krevo

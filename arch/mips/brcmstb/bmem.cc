// Media memory regions (interim: no regions; the "bmem" option is taken and ignored,
// and RAM goes to the boot allocator whole).
#include <krevo/bootmem.h>
#include "asm/brcmstb.h"

namespace krevo {

int bmem_setup(char*) { return 0; }

void brcm_free_bootmem(phys_addr_t start, phys_addr_t size) { free_bootmem(start, size); }

}  // namespace krevo

// Page-table mappings of device memory (interim: the kernel's mapping area and its page
// tables do not exist yet, so a range the platform's fixed windows do not cover cannot be
// mapped).
#include "asm/io.h"

namespace krevo {

// The virtual base of the port space; set by the platform (no port devices on this box).
unsigned long mips_io_port_base;

void __iomem* __ioremap(phys_addr_t, phys_addr_t, unsigned long) { return nullptr; }
void __iounmap(const volatile void __iomem*) {}

}  // namespace krevo

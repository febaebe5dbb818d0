// The platform's fixed register and memory windows behind ioremap (interim: only the
// mapping hooks).
#include "asm/io.h"

namespace krevo {

uintptr_t plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags) {
  u32 end = offset + size;
  if (size == 0 || end - 1 < offset) return 0;
  if (offset > 0x40000000u || end > 0x40000000u) return 0;
  if (flags == _CACHE_CACHABLE_NONCOHERENT) return offset + KSEG0;
  if (flags == _CACHE_UNCACHED && offset >= IO_REG_PHYS && end <= IO_REG_END) return offset + KSEG0;
  return 0;
}

int plat_iounmap(const volatile void __iomem* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return a >= 0x80000000u && a <= 0xBFFFFFFFu;
}

}  // namespace krevo

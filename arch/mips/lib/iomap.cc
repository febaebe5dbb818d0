// The ioread/iowrite family, port mapping and 32-bit block copies to and from I/O memory.
#include "asm/io.h"

namespace krevo {

unsigned int ioread8(const void __iomem* addr) { return __raw_readb(addr); }
unsigned int ioread16(const void __iomem* addr) { return __raw_readw(addr); }
unsigned int ioread32(const void __iomem* addr) { return __raw_readl(addr); }
unsigned int ioread16be(const void __iomem* addr) { return __builtin_bswap16(__raw_readw(addr)); }
unsigned int ioread32be(const void __iomem* addr) { return __builtin_bswap32(__raw_readl(addr)); }

void iowrite8(u8 value, void __iomem* addr) { __raw_writeb(value, addr); }
void iowrite16(u16 value, void __iomem* addr) { __raw_writew(value, addr); }
void iowrite32(u32 value, void __iomem* addr) { __raw_writel(value, addr); }
void iowrite16be(u16 value, void __iomem* addr) { __raw_writew(__builtin_bswap16(value), addr); }
void iowrite32be(u32 value, void __iomem* addr) { __raw_writel(__builtin_bswap32(value), addr); }

// A count of 0 or less (as a signed number) does nothing.
void ioread8_rep(const void __iomem* addr, void* dst, unsigned long count) {
  readsb(addr, dst, static_cast<int>(count));
}
void ioread16_rep(const void __iomem* addr, void* dst, unsigned long count) {
  readsw(addr, dst, static_cast<int>(count));
}
void ioread32_rep(const void __iomem* addr, void* dst, unsigned long count) {
  readsl(addr, dst, static_cast<int>(count));
}
void iowrite8_rep(void __iomem* addr, const void* src, unsigned long count) {
  writesb(addr, src, static_cast<int>(count));
}
void iowrite16_rep(void __iomem* addr, const void* src, unsigned long count) {
  writesw(addr, src, static_cast<int>(count));
}
void iowrite32_rep(void __iomem* addr, const void* src, unsigned long count) {
  writesl(addr, src, static_cast<int>(count));
}

void __iowrite32_copy(void __iomem* to, const void* from, size_t count) {
  auto* dst = static_cast<u32 __iomem*>(to);
  const u32* src = static_cast<const u32*>(from);
  for (size_t i = 0; i < count; i++) __raw_writel(src[i], dst + i);
}

void __ioread32_copy(void* to, const void __iomem* from, size_t count) {
  u32* dst = static_cast<u32*>(to);
  const auto* src = static_cast<const u32 __iomem*>(from);
  for (size_t i = 0; i < count; i++) dst[i] = __raw_readl(src + i);
}

void __iowrite64_copy(void __iomem* to, const void* from, size_t count) {
  __iowrite32_copy(to, from, count * 2);
}

void __iomem* ioport_map(unsigned long port, unsigned int) {
  if (port > 0xFFFF) return nullptr;
  return reinterpret_cast<void __iomem*>(mips_io_port_base + port);
}

void ioport_unmap(void __iomem*) {}

}  // namespace krevo

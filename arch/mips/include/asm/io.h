// Register accessors: the only way kernel code touches the chip's registers.
//
// An I/O address is a kernel virtual address. The chip's registers (physical
// 0x10000000-0x1FFFFFFF) sit in the unmapped window at 0x90000000-0x9FFFFFFF; each
// access there is one bus access of the stated width (hw_io_read/hw_io_write), a poll
// point for interrupts. Any other I/O address is memory (RAM mapped cached, say) and is
// reached by one load or store of that width. The processor is little-endian: the plain
// accessors return the value as read, the big-endian forms reverse its bytes.
#pragma once
#include <krevo/compiler.h>
#include "asm/hosted.h"
#include "asm/pgtable.h"
#include <krevo/types.h>

#define __iomem

namespace krevo {

constexpr u32 KSEG0 = 0x80000000u, KSEG1 = 0xA0000000u;
constexpr u32 IO_REG_PHYS = 0x10000000u, IO_REG_END = 0x20000000u;

// Physical and kernel addresses in the unmapped window.
__always_inline uintptr_t phys_to_kseg0(phys_addr_t p) { return p + KSEG0; }
__always_inline phys_addr_t kseg0_to_phys(uintptr_t v) { return static_cast<phys_addr_t>(v - KSEG0); }

// A page-table mapping of the vmalloc range (__ioremap) whose entry names a register
// frame: true and the register's physical address.
bool ioremap_register(uintptr_t a, u32* phys);

namespace io_detail {
__always_inline bool is_register(uintptr_t a) { return a - (KSEG0 + IO_REG_PHYS) < IO_REG_END - IO_REG_PHYS; }
__always_inline bool is_mapped(uintptr_t a) { return a - VMALLOC_START < VMALLOC_END - VMALLOC_START; }
template <typename T>
__always_inline T read(uintptr_t a) {
  if (is_register(a)) return static_cast<T>(hw_io_read(static_cast<u32>(a) - KSEG0, sizeof(T)));
  u32 phys;
  if (is_mapped(a) && ioremap_register(a, &phys)) return static_cast<T>(hw_io_read(phys, sizeof(T)));
  return *reinterpret_cast<const volatile T*>(a);
}
template <typename T>
__always_inline void write(T v, uintptr_t a) {
  u32 phys;
  if (is_register(a)) hw_io_write(static_cast<u32>(a) - KSEG0, sizeof(T), v);
  else if (is_mapped(a) && ioremap_register(a, &phys)) hw_io_write(phys, sizeof(T), v);
  else *reinterpret_cast<volatile T*>(a) = v;
}
__always_inline uintptr_t addr(const volatile void __iomem* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace io_detail

// One access of the given width, no byte swap, no barrier.
__always_inline u8 __raw_readb(uintptr_t a) { return io_detail::read<u8>(a); }
__always_inline u16 __raw_readw(uintptr_t a) { return io_detail::read<u16>(a); }
__always_inline u32 __raw_readl(uintptr_t a) { return io_detail::read<u32>(a); }
__always_inline void __raw_writeb(u8 v, uintptr_t a) { io_detail::write<u8>(v, a); }
__always_inline void __raw_writew(u16 v, uintptr_t a) { io_detail::write<u16>(v, a); }
__always_inline void __raw_writel(u32 v, uintptr_t a) { io_detail::write<u32>(v, a); }
__always_inline u8 __raw_readb(const volatile void __iomem* p) { return __raw_readb(io_detail::addr(p)); }
__always_inline u16 __raw_readw(const volatile void __iomem* p) { return __raw_readw(io_detail::addr(p)); }
__always_inline u32 __raw_readl(const volatile void __iomem* p) { return __raw_readl(io_detail::addr(p)); }
__always_inline void __raw_writeb(u8 v, volatile void __iomem* p) { __raw_writeb(v, io_detail::addr(p)); }
__always_inline void __raw_writew(u16 v, volatile void __iomem* p) { __raw_writew(v, io_detail::addr(p)); }
__always_inline void __raw_writel(u32 v, volatile void __iomem* p) { __raw_writel(v, io_detail::addr(p)); }

// The ordered forms: accesses stay in program order with memory accesses around them.
__always_inline u8 readb(const volatile void __iomem* p) { u8 v = __raw_readb(p); barrier(); return v; }
__always_inline u16 readw(const volatile void __iomem* p) { u16 v = __raw_readw(p); barrier(); return v; }
__always_inline u32 readl(const volatile void __iomem* p) { u32 v = __raw_readl(p); barrier(); return v; }
__always_inline void writeb(u8 v, volatile void __iomem* p) { barrier(); __raw_writeb(v, p); }
__always_inline void writew(u16 v, volatile void __iomem* p) { barrier(); __raw_writew(v, p); }
__always_inline void writel(u32 v, volatile void __iomem* p) { barrier(); __raw_writel(v, p); }
#define readb_relaxed(p) ::krevo::__raw_readb(p)
#define readw_relaxed(p) ::krevo::__raw_readw(p)
#define readl_relaxed(p) ::krevo::__raw_readl(p)
#define writeb_relaxed(v, p) ::krevo::__raw_writeb((v), (p))
#define writew_relaxed(v, p) ::krevo::__raw_writew((v), (p))
#define writel_relaxed(v, p) ::krevo::__raw_writel((v), (p))

// String forms: count accesses to the same address, to or from consecutive elements.
__always_inline void readsb(const volatile void __iomem* p, void* buf, int count) {
  for (u8* b = static_cast<u8*>(buf); count > 0; count--) *b++ = __raw_readb(p);
}
__always_inline void readsw(const volatile void __iomem* p, void* buf, int count) {
  for (u16* b = static_cast<u16*>(buf); count > 0; count--) *b++ = __raw_readw(p);
}
__always_inline void readsl(const volatile void __iomem* p, void* buf, int count) {
  for (u32* b = static_cast<u32*>(buf); count > 0; count--) *b++ = __raw_readl(p);
}
__always_inline void writesb(volatile void __iomem* p, const void* buf, int count) {
  for (const u8* b = static_cast<const u8*>(buf); count > 0; count--) __raw_writeb(*b++, p);
}
__always_inline void writesw(volatile void __iomem* p, const void* buf, int count) {
  for (const u16* b = static_cast<const u16*>(buf); count > 0; count--) __raw_writew(*b++, p);
}
__always_inline void writesl(volatile void __iomem* p, const void* buf, int count) {
  for (const u32* b = static_cast<const u32*>(buf); count > 0; count--) __raw_writel(*b++, p);
}

// The ioread/iowrite family (exported for loadable drivers).
unsigned int ioread8(const void __iomem* addr);
unsigned int ioread16(const void __iomem* addr);
unsigned int ioread32(const void __iomem* addr);
unsigned int ioread16be(const void __iomem* addr);
unsigned int ioread32be(const void __iomem* addr);
void iowrite8(u8 value, void __iomem* addr);
void iowrite16(u16 value, void __iomem* addr);
void iowrite32(u32 value, void __iomem* addr);
void iowrite16be(u16 value, void __iomem* addr);
void iowrite32be(u32 value, void __iomem* addr);
void ioread8_rep(const void __iomem* addr, void* dst, unsigned long count);
void ioread16_rep(const void __iomem* addr, void* dst, unsigned long count);
void ioread32_rep(const void __iomem* addr, void* dst, unsigned long count);
void iowrite8_rep(void __iomem* addr, const void* src, unsigned long count);
void iowrite16_rep(void __iomem* addr, const void* src, unsigned long count);
void iowrite32_rep(void __iomem* addr, const void* src, unsigned long count);
void __iowrite32_copy(void __iomem* to, const void* from, size_t count);
void __ioread32_copy(void* to, const void __iomem* from, size_t count);
void __iowrite64_copy(void __iomem* to, const void* from, size_t count);

// Port space: port p is at mips_io_port_base + p; ports above 0xFFFF do not exist.
extern unsigned long mips_io_port_base;
void __iomem* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem* addr);

// Mappings. Cache attributes in the page-table encoding.
constexpr unsigned long _CACHE_UNCACHED = 0x400, _CACHE_CACHABLE_NONCOHERENT = 0x600;
// The platform's fixed windows: an address for a range they cover with that attribute,
// else 0; plat_iounmap is true for such an address (nothing to undo).
uintptr_t plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags);
int plat_iounmap(const volatile void __iomem* addr);
// A page-table mapping in the kernel's mapping area, or null.
void __iomem* __ioremap(phys_addr_t offset, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void __iomem* addr);

inline void __iomem* __ioremap_mode(phys_addr_t offset, unsigned long size, unsigned long flags) {
  if (uintptr_t a = plat_ioremap(offset, size, flags)) return reinterpret_cast<void __iomem*>(a);
  return __ioremap(offset, size, flags);
}
inline void __iomem* ioremap(phys_addr_t offset, unsigned long size) {
  return __ioremap_mode(offset, size, _CACHE_UNCACHED);
}
inline void __iomem* ioremap_nocache(phys_addr_t offset, unsigned long size) { return ioremap(offset, size); }
inline void __iomem* ioremap_uc(phys_addr_t offset, unsigned long size) { return ioremap(offset, size); }
inline void __iomem* ioremap_wc(phys_addr_t offset, unsigned long size) { return ioremap(offset, size); }
inline void __iomem* ioremap_cache(phys_addr_t offset, unsigned long size) {
  return __ioremap_mode(offset, size, _CACHE_CACHABLE_NONCOHERENT);
}
inline void iounmap(const volatile void __iomem* addr) {
  if (plat_iounmap(addr)) return;
  __iounmap(addr);
}

}  // namespace krevo

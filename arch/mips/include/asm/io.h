// Register accessors: the only way kernel code touches the chip's registers.
#pragma once
#include "asm/hosted.h"
#include <krevo/types.h>

namespace krevo {

constexpr u32 KSEG0 = 0x80000000u, KSEG1 = 0xA0000000u;

// Registers are named by their address in the fixed window (physical + 0x80000000).
__always_inline u32 __raw_readl(uintptr_t addr) { return hw_io_read(static_cast<u32>(addr) - KSEG0, 4); }
__always_inline u16 __raw_readw(uintptr_t addr) { return static_cast<u16>(hw_io_read(static_cast<u32>(addr) - KSEG0, 2)); }
__always_inline u8 __raw_readb(uintptr_t addr) { return static_cast<u8>(hw_io_read(static_cast<u32>(addr) - KSEG0, 1)); }
__always_inline void __raw_writel(u32 v, uintptr_t addr) { hw_io_write(static_cast<u32>(addr) - KSEG0, 4, v); }
__always_inline void __raw_writew(u16 v, uintptr_t addr) { hw_io_write(static_cast<u32>(addr) - KSEG0, 2, v); }
__always_inline void __raw_writeb(u8 v, uintptr_t addr) { hw_io_write(static_cast<u32>(addr) - KSEG0, 1, v); }

// Physical and kernel addresses in the unmapped window.
__always_inline uintptr_t phys_to_kseg0(phys_addr_t p) { return p + KSEG0; }
__always_inline phys_addr_t kseg0_to_phys(uintptr_t v) { return static_cast<phys_addr_t>(v - KSEG0); }

}  // namespace krevo

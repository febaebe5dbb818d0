// Coprocessor 0 registers and the instructions that reach them.
#pragma once
#include "asm/hosted.h"
#include <krevo/types.h>

namespace krevo {

// Register numbers.
enum : unsigned {
  CP0_INDEX = 0, CP0_RANDOM = 1, CP0_ENTRYLO0 = 2, CP0_ENTRYLO1 = 3, CP0_CONTEXT = 4,
  CP0_PAGEMASK = 5, CP0_WIRED = 6, CP0_HWRENA = 7, CP0_BADVADDR = 8, CP0_COUNT = 9,
  CP0_ENTRYHI = 10, CP0_COMPARE = 11, CP0_STATUS = 12, CP0_CAUSE = 13, CP0_EPC = 14,
  CP0_PRID = 15, CP0_CONFIG = 16, CP0_LLADDR = 17, CP0_WATCHLO = 18, CP0_WATCHHI = 19,
  CP0_BRCM = 22, CP0_ERROREPC = 30,
};

// Status register bits.
constexpr u32 ST0_IE = 0x00000001, ST0_EXL = 0x00000002, ST0_ERL = 0x00000004;
constexpr u32 ST0_KSU = 0x00000018, ST0_UM = 0x00000010, ST0_IM = 0x0000FF00;
constexpr u32 ST0_NMI = 0x00080000, ST0_BEV = 0x00400000;
constexpr u32 ST0_CU0 = 0x10000000, ST0_CU1 = 0x20000000;
// Cause register bits.
constexpr u32 CAUSEF_IP = 0x0000FF00, CAUSEF_IV = 0x00800000, CAUSEF_BD = 0x80000000;
constexpr u32 CAUSEB_EXCCODE = 2, CAUSEF_EXCCODE = 0x7C;
constexpr u32 CAUSEF_WP = 0x00400000;
// Interrupt line k: its enable in Status and its pending bit in Cause share bit 8 + k.
constexpr u32 STATUSB_IP0 = 8;
constexpr u32 STATUSF_IP(unsigned k) { return 1u << (STATUSB_IP0 + k); }

__always_inline u32 read_c0(unsigned reg, unsigned sel = 0) { return hw_mfc0(reg, sel); }
__always_inline void write_c0(unsigned reg, unsigned sel, u32 v) { hw_mtc0(reg, sel, v); }

#define KREVO_C0_ACCESSORS(name, reg, sel)                                  \
  __always_inline u32 read_c0_##name() { return hw_mfc0(reg, sel); }        \
  __always_inline void write_c0_##name(u32 v) { hw_mtc0(reg, sel, v); }

KREVO_C0_ACCESSORS(index, 0, 0)
KREVO_C0_ACCESSORS(random, 1, 0)
KREVO_C0_ACCESSORS(entrylo0, 2, 0)
KREVO_C0_ACCESSORS(entrylo1, 3, 0)
KREVO_C0_ACCESSORS(context, 4, 0)
KREVO_C0_ACCESSORS(pagemask, 5, 0)
KREVO_C0_ACCESSORS(pagegrain, 5, 1)
KREVO_C0_ACCESSORS(wired, 6, 0)
KREVO_C0_ACCESSORS(hwrena, 7, 0)
KREVO_C0_ACCESSORS(badvaddr, 8, 0)
KREVO_C0_ACCESSORS(count, 9, 0)
KREVO_C0_ACCESSORS(entryhi, 10, 0)
KREVO_C0_ACCESSORS(compare, 11, 0)
KREVO_C0_ACCESSORS(status, 12, 0)
KREVO_C0_ACCESSORS(cause, 13, 0)
KREVO_C0_ACCESSORS(epc, 14, 0)
KREVO_C0_ACCESSORS(prid, 15, 0)
KREVO_C0_ACCESSORS(ebase, 15, 1)
KREVO_C0_ACCESSORS(config, 16, 0)
KREVO_C0_ACCESSORS(config1, 16, 1)
KREVO_C0_ACCESSORS(config2, 16, 2)
KREVO_C0_ACCESSORS(config3, 16, 3)
KREVO_C0_ACCESSORS(config7, 16, 7)
KREVO_C0_ACCESSORS(watchlo0, 18, 0)
KREVO_C0_ACCESSORS(watchhi0, 19, 0)
KREVO_C0_ACCESSORS(brcm_config_0, 22, 0)
KREVO_C0_ACCESSORS(brcm_cbr, 22, 6)
KREVO_C0_ACCESSORS(errorepc, 30, 0)
#undef KREVO_C0_ACCESSORS

// Read-modify-write of Status and Cause bits (of the calling processor).
__always_inline void set_c0_status(u32 bits) { write_c0_status(read_c0_status() | bits); }
__always_inline void clear_c0_status(u32 bits) { write_c0_status(read_c0_status() & ~bits); }
__always_inline void set_c0_cause(u32 bits) { write_c0_cause(read_c0_cause() | bits); }
__always_inline void clear_c0_cause(u32 bits) { write_c0_cause(read_c0_cause() & ~bits); }

__always_inline void tlb_probe() { hw_tlbp(); }
__always_inline void tlb_read() { hw_tlbr(); }
__always_inline void tlb_write_indexed() { hw_tlbwi(); }
__always_inline void tlb_write_random() { hw_tlbwr(); }

}  // namespace krevo

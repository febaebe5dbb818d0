// The exception register frame.
#pragma once
#include <krevo/types.h>

namespace krevo {

// 46 words at the top of the kernel stack: 8 words of argument space, the 32 general
// registers, Status, HI, LO, BadVAddr, Cause and EPC.
struct pt_regs {
  u32 pad0[8];
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;
  u32 cp0_cause;
  u32 cp0_epc;
};
static_assert(sizeof(pt_regs) == 46 * 4);

}  // namespace krevo

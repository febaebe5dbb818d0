// The address-error handler's controls and the coprocessor-2 actions it passes on.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct pt_regs;

// What an unaligned access does ("unaligned_action"): emulate quietly, send the signal
// instead, or show the registers and emulate. How many accesses were emulated
// ("unaligned_instructions").
enum : u32 { UNALIGNED_ACTION_QUIET = 0, UNALIGNED_ACTION_SIGNAL = 1, UNALIGNED_ACTION_SHOW = 2 };
extern u32 unaligned_action;
extern u32 unaligned_instructions;

// The coprocessor-2 notifier actions of misaligned coprocessor-2 loads and stores.
constexpr unsigned long CU2_LWC2_OP = 1, CU2_LDC2_OP = 2, CU2_SWC2_OP = 3, CU2_SDC2_OP = 4;

// The address-error exception (ExcCode 4 and 5).
void do_ade(pt_regs* regs);
// Creates the two debug files below the architecture's directory; 0, -ENODEV without the
// directory, -ENOMEM when a file cannot be made.
int debugfs_unaligned();

}  // namespace krevo

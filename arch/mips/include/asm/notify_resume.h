// Signal delivery on the way back to user mode.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct pt_regs;

// The notification work of the return to user mode: signal delivery and resume work.
void do_notify_resume(pt_regs* regs, void* unused, u32 thread_info_flags);

}  // namespace krevo

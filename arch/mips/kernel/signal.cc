// Signal delivery on the way back to user mode (interim: no signal frames are built yet;
// the work bits are taken as done, so the return to user mode goes on; signals stay
// recorded with their task).
#include "asm/notify_resume.h"
#include "asm/thread_info.h"

namespace krevo {

void do_notify_resume(pt_regs*, void*, u32) {
  thread_info* ti = current_thread_info();
  clear_ti_thread_flag(ti, TIF_SIGPENDING);
  clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
  clear_ti_thread_flag(ti, TIF_UPROBE);
}

}  // namespace krevo

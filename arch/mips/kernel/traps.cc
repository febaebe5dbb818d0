// Trap handlers (interim: the weak stack dump, and the reserved-instruction trap's
// emulation of the core's own instructions; the trap handlers' full versions replace
// these).
#include <krevo/dump_stack.h>
#include <krevo/printk.h>
#include <krevo/sched.h>

#include "asm/bmips.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "asm/uaccess.h"

namespace krevo {

// Prints the call trace header and the caller's return address.
__attribute__((weak, noinline)) void show_stack(task_struct*, unsigned long*) {
  void* ra = __builtin_return_address(0);
  printk("Call Trace:\n[<%p>] %pS\n", ra, ra);
}

// Reserved instruction: a user instruction the core emulates is done and EPC moves past
// it; anything else leaves the frame as it was (no signals yet). A fault in kernel mode
// is left alone too.
void do_ri(pt_regs* regs) {
  current->thread.trap_nr = (regs->cp0_cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE;
  if (!(regs->cp0_status & ST0_UM)) return;
  if (regs->cp0_cause & CAUSEF_BD) return;  // branch emulation comes with the full handler
  const u32 __user* pc = reinterpret_cast<const u32 __user*>(static_cast<uintptr_t>(regs->cp0_epc));
  u32 opcode;
  if (!access_ok(pc, 4) || __copy_user(&opcode, pc, 4)) return;
  if (brcm_simulate_opcode(regs, opcode) == 0) regs->cp0_epc += 4;
}

}  // namespace krevo

// Virtual-coherency exception counts (interim: the counters; no handler counts them yet).
#include "asm/traps.h"

namespace krevo {

unsigned long vced_count, vcei_count;

}  // namespace krevo

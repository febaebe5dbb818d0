// Kernel fix-ups of faulting instructions.
#include "asm/branch.h"
#include "asm/extable.h"
#include "asm/ptrace.h"

namespace krevo {

int fixup_exception(pt_regs* regs) {
  u32 epc = regs->cp0_epc + (delay_slot(regs) ? 4 : 0);
  const exception_table_entry* e = search_exception_tables(epc);
  if (!e) return 0;
  regs->cp0_epc = e->fixup;
  return 1;
}

}  // namespace krevo

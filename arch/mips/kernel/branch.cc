// Where execution resumes after an instruction in a branch delay slot (interim: the
// branches and jumps of the base MIPS32 instruction set; a delay slot of any other
// instruction gives SIGILL).
#include <krevo/sched.h>
#include <krevo/signal.h>
#include "asm/branch.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

int __compute_return_epc(pt_regs* regs) {
  u32 epc = regs->cp0_epc;
  if (epc & 3) {
    force_sig(SIGBUS, current);
    return -EFAULT;
  }
  u32 insn;
  if (copy_from_user(&insn, reinterpret_cast<const void __user*>(static_cast<uintptr_t>(epc)), 4)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  u32 op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  s32 vs = static_cast<s32>(regs->regs[rs]), vt = static_cast<s32>(regs->regs[rt]);
  u32 taken = epc + 4 + (static_cast<u32>(static_cast<s32>(static_cast<s16>(insn & 0xFFFF))) << 2);
  u32 next = epc + 8;
  switch (op) {
    case 0:  // jr, jalr
      if ((insn & 0x3E) != 0x08) goto sigill;
      if ((insn & 0x3F) == 0x09 && rd) regs->regs[rd] = epc + 8;
      regs->cp0_epc = regs->regs[rs];
      return 0;
    case 1: {  // bltz, bgez and their likely and linking forms
      if (rt & 0x0C) goto sigill;
      bool t = (rt & 1) ? vs >= 0 : vs < 0;
      if (rt & 0x10) regs->regs[31] = epc + 8;
      regs->cp0_epc = t ? taken : next;
      return 0;
    }
    case 2:  // j, jal
    case 3:
      if (op == 3) regs->regs[31] = epc + 8;
      regs->cp0_epc = ((epc + 4) & 0xF0000000u) | ((insn & 0x03FFFFFFu) << 2);
      return 0;
    case 4: case 20: regs->cp0_epc = vs == vt ? taken : next; return 0;   // beq(l)
    case 5: case 21: regs->cp0_epc = vs != vt ? taken : next; return 0;   // bne(l)
    case 6: case 22: regs->cp0_epc = vs <= 0 ? taken : next; return 0;    // blez(l)
    case 7: case 23: regs->cp0_epc = vs > 0 ? taken : next; return 0;     // bgtz(l)
    default: break;
  }
sigill:
  force_sig(SIGILL, current);
  return -EFAULT;
}

int compute_return_epc(pt_regs* regs) {
  if (!(regs->cp0_cause & CAUSEF_BD)) {
    regs->cp0_epc += 4;
    return 0;
  }
  return __compute_return_epc(regs);
}

}  // namespace krevo

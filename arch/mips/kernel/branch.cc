// Branch evaluation for exceptions in branch delay slots: where the branch at EPC sends
// execution once its delay slot is done, for the base instruction set and the 16-bit
// ones.
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

#include "asm/branch.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

const u8 reg16to32[8] = {16, 17, 2, 3, 4, 5, 6, 7};

namespace {

// Primary opcodes, REGIMM rt values and COP1 rs values of the branches.
enum : u32 {
  OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
  OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_POP10 = 0x08, OP_COP1 = 0x11, OP_BEQL = 0x14,
  OP_BNEL = 0x15, OP_BLEZL = 0x16, OP_BGTZL = 0x17, OP_POP30 = 0x18, OP_LWC2 = 0x32,
  OP_LDC2 = 0x36,
};
enum : u32 {
  RI_BLTZ = 0x00, RI_BGEZ = 0x01, RI_BLTZL = 0x02, RI_BGEZL = 0x03, RI_BLTZAL = 0x10,
  RI_BGEZAL = 0x11, RI_BLTZALL = 0x12, RI_BGEZALL = 0x13, RI_BPOSGE32 = 0x1C,
};
enum : u32 { FUNC_JR = 0x08, FUNC_JALR = 0x09, COP1_BC = 0x08 };
constexpr u32 DSP_POS_MASK = 0x3F;  // DSPControl's position field

struct Fields {
  u32 op, rs, rt, rd, func;
  s32 simm;
  u32 target;
  explicit Fields(u32 insn)
      : op(insn >> 26), rs((insn >> 21) & 31), rt((insn >> 16) & 31), rd((insn >> 11) & 31),
        func(insn & 0x3F), simm(static_cast<s16>(insn & 0xFFFF)), target(insn & 0x03FFFFFF) {}
};

[[nodiscard]] bool read_insn(u32 addr, void* out, unsigned len) {
  return copy_from_user(out, reinterpret_cast<const void __user*>(static_cast<uintptr_t>(addr)),
                        len) == 0;
}

int send_segv() {
  force_sig(SIGSEGV, current);
  return -EFAULT;
}

bool is_branch_likely(const Fields& f) {
  switch (f.op) {
    case OP_BEQL: case OP_BNEL: case OP_BLEZL: case OP_BGTZL: return true;
    case OP_REGIMM:
      return f.rt == RI_BLTZL || f.rt == RI_BGEZL || f.rt == RI_BLTZALL || f.rt == RI_BGEZALL;
    case OP_COP1: return f.rs == COP1_BC && (f.rt & 2);
    default: return false;
  }
}

}  // namespace

int __compute_return_epc_for_insn(pt_regs* regs, u32 insn) {
  const Fields f(insn);
  const u32 epc = regs->cp0_epc;
  const u32 taken = epc + 4 + (static_cast<u32>(f.simm) << 2);
  const u32 not_taken = epc + 8;
  const u32 vs = regs->regs[f.rs], vt = regs->regs[f.rt];
  auto branch = [&](bool cond) {
    regs->cp0_epc = cond ? taken : not_taken;
    return 0;
  };

  if (cpu_has_mips_r6() && is_branch_likely(f)) {
    pr_info("%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n", current->comm);
    force_sig(SIGILL, current);
    return -EFAULT;
  }

  switch (f.op) {
    case OP_SPECIAL:
      if (f.func != FUNC_JR && f.func != FUNC_JALR) return 0;
      // The target is read before the link, which may name the same register.
      if (f.func == FUNC_JALR && f.rd) regs->regs[f.rd] = epc + 8;
      regs->cp0_epc = vs;
      return 0;
    case OP_REGIMM:
      switch (f.rt) {
        case RI_BLTZ: case RI_BLTZL: return branch(static_cast<s32>(vs) < 0);
        case RI_BGEZ: case RI_BGEZL: return branch(static_cast<s32>(vs) >= 0);
        case RI_BLTZAL: case RI_BLTZALL:
          regs->regs[31] = epc + 8;
          return branch(static_cast<s32>(vs) < 0);
        case RI_BGEZAL: case RI_BGEZALL:
          regs->regs[31] = epc + 8;
          return branch(static_cast<s32>(vs) >= 0);
        case RI_BPOSGE32:
          if (!cpu_has_dsp()) {
            printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current->comm);
            force_sig(SIGBUS, current);
            return -EFAULT;
          }
          // No DSP unit is live on this core: the control word is the thread's.
          return branch((current->thread.dsp.dspcontrol & DSP_POS_MASK) >= 32);
        default: return 0;
      }
    case OP_JAL:
      regs->regs[31] = epc + 8;
      [[fallthrough]];
    case OP_J:
      regs->cp0_epc = ((epc + 4) & 0xF0000000u) | (f.target << 2);
      return 0;
    case OP_BEQ: case OP_BEQL: return branch(vs == vt);
    case OP_BNE: case OP_BNEL: return branch(vs != vt);
    case OP_BLEZ: case OP_BLEZL: return branch(static_cast<s32>(vs) <= 0);
    case OP_BGTZ: case OP_BGTZL: return branch(static_cast<s32>(vs) > 0);
    case OP_COP1: {
      if (f.rs != COP1_BC) return 0;
      u32 bit = fpu_cc_bit(f.rt >> 2);
      bool set = fp_fcr31(current) & bit;
      return branch((f.rt & 1) ? set : !set);
    }
    case OP_POP10: case OP_POP30: case OP_LWC2: case OP_LDC2:
      // Compact branches of release 6; before it these opcodes are no branches at all.
      if (!cpu_has_mips_r6()) return -EINTR;
      return 0;
    default:
      return 0;
  }
}

int __compute_return_epc(pt_regs* regs) {
  u32 epc = regs->cp0_epc;
  if (epc & 3) {
    printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
    force_sig(SIGBUS, current);
    return -EFAULT;
  }
  u32 insn;
  if (!read_insn(epc, &insn, 4)) return send_segv();
  return __compute_return_epc_for_insn(regs, insn);
}

namespace {

bool cpu_has_mmips() { return current_cpu_data().options & MIPS_CPU_MICROMIPS; }
bool cpu_has_mips16() { return current_cpu_data().ases & MIPS_ASE_MIPS16; }

// MIPS16e major opcodes that matter here, and the JR/JALR group of the RR format.
enum : u32 { M16_JAL = 0x03, M16_RR = 0x1D, M16_EXTEND = 0x1E, M16_JR_FUNC = 0x00 };

unsigned mm_insn_len(u16 half) {
  unsigned low = (half >> 10) & 7;
  return (low >= 1 && low <= 3) ? 2 : 4;
}
unsigned m16_insn_len(u16 half) {
  unsigned major = half >> 11;
  return (major == M16_EXTEND || major == M16_JAL) ? 4 : 2;
}

}  // namespace

u32 __isa_exception_epc(pt_regs* regs) {
  u32 epc = regs->cp0_epc;
  u16 half;
  if (!read_insn(epc & ~1u, &half, 2)) {
    force_sig(SIGSEGV, current);
    return epc;
  }
  return epc + (cpu_has_mmips() ? mm_insn_len(half) : m16_insn_len(half));
}

int __MIPS16e_compute_return_epc(pt_regs* regs) {
  u32 epc = regs->cp0_epc;
  u16 first;
  if (!read_insn(epc & ~1u, &first, 2)) return send_segv();
  u32 major = first >> 11;
  if (major == M16_EXTEND) {
    regs->cp0_epc += 4;
    return 0;
  }
  if (major == M16_JAL) {
    u16 second;
    if (!read_insn((epc & ~1u) + 2, &second, 2)) return send_segv();
    u32 target = ((((first & 0x1Fu) << 21) | (((first >> 5) & 0x1Fu) << 16) | second) << 2);
    bool jalx = first & (1u << 10);
    regs->regs[31] = epc + 6;
    regs->cp0_epc = ((epc + 4) & 0xF0000000u) | target | (jalx ? 0 : 1);
    return 0;
  }
  if (major == M16_RR && (first & 0x1F) == M16_JR_FUNC) {
    bool ra = first & (1u << 5), link = first & (1u << 6), nd = first & (1u << 7);
    regs->cp0_epc = ra ? regs->regs[31] : regs->regs[reg16to32[(first >> 8) & 7]];
    if (link) regs->regs[31] = epc + (nd ? 2 : 4);
    return 0;
  }
  regs->cp0_epc += 2;
  return 0;
}

int __microMIPS_compute_return_epc(pt_regs* regs) {
  u32 pc = regs->cp0_epc & ~1u;
  u16 half;
  if (!read_insn(pc, &half, 2)) return send_segv();
  pc += mm_insn_len(half);
  if (!read_insn(pc, &half, 2)) return send_segv();
  pc += mm_insn_len(half);
  regs->cp0_epc = pc | 1;
  return 0;
}

int compute_return_epc(pt_regs* regs) {
  if (regs->cp0_epc & 1) {
    if (cpu_has_mmips()) return __microMIPS_compute_return_epc(regs);
    if (cpu_has_mips16()) return __MIPS16e_compute_return_epc(regs);
  } else if (!delay_slot(regs)) {
    regs->cp0_epc += 4;
    return 0;
  }
  return __compute_return_epc(regs);
}

}  // namespace krevo

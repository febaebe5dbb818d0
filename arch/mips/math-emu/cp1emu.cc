// The COP1 instruction emulator: fetches the FP instruction at EPC, performs it on the
// thread's FP context, moves EPC on and keeps going while the following instructions are
// FP instructions too, so that a run of FP code costs one trap. Loads and stores, moves,
// the control registers, branches on the condition codes (their delay-slot instruction
// included) and the conditional moves are here; the arithmetic goes to the IEEE 754
// library.
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/signal_types.h>

#include "asm/cpu-info.h"
#include "asm/dsemul.h"
#include "asm/fpu.h"
#include "asm/fpu_emulator.h"
#include "asm/mipsregs.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

// --- Instruction fields --------------------------------------------------------------------

enum : u32 {
  OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
  OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_COP0 = 0x10, OP_COP1 = 0x11, OP_COP1X = 0x13,
  OP_BEQL = 0x14, OP_BNEL = 0x15, OP_BLEZL = 0x16, OP_BGTZL = 0x17, OP_JALX = 0x1D,
  OP_LWC1 = 0x31, OP_LDC1 = 0x35, OP_SWC1 = 0x39, OP_SDC1 = 0x3D,
};
enum : u32 { FUNC_MOVCI = 0x01, FUNC_JR = 0x08, FUNC_JALR = 0x09 };
enum : u32 {
  RI_BLTZ = 0x00, RI_BGEZ = 0x01, RI_BLTZL = 0x02, RI_BGEZL = 0x03, RI_BLTZAL = 0x10,
  RI_BGEZAL = 0x11, RI_BLTZALL = 0x12, RI_BGEZALL = 0x13,
};
// COP1 rs values.
enum : u32 {
  FR_MFC1 = 0, FR_DMFC1 = 1, FR_CFC1 = 2, FR_MFHC1 = 3, FR_MTC1 = 4, FR_DMTC1 = 5, FR_CTC1 = 6,
  FR_MTHC1 = 7, FR_BC = 8, FR_BC1EQZ = 9, FR_BC1NEZ = 13, FR_ARITH = 16,
};
// FP control registers.
enum : u32 { FPCREG_RID = 0, FPCREG_FCCR = 25, FPCREG_FEXR = 26, FPCREG_FENR = 28, FPCREG_CSR = 31 };

constexpr u32 op_of(u32 ir) { return ir >> 26; }
constexpr u32 rs_of(u32 ir) { return (ir >> 21) & 31; }
constexpr u32 rt_of(u32 ir) { return (ir >> 16) & 31; }
constexpr u32 rd_of(u32 ir) { return (ir >> 11) & 31; }
constexpr u32 func_of(u32 ir) { return ir & 0x3F; }
constexpr s32 simm_of(u32 ir) { return static_cast<s16>(ir & 0xFFFF); }
// The FP register fields.
constexpr u32 ft_of(u32 ir) { return rt_of(ir); }
constexpr u32 fs_of(u32 ir) { return rd_of(ir); }
constexpr u32 fd_of(u32 ir) { return (ir >> 6) & 31; }
constexpr u32 fr_of(u32 ir) { return rs_of(ir); }

// --- Gates -----------------------------------------------------------------------------------

// Instructions the emulator accepts only at some architecture levels: the masks of the
// boot processor's architecture-level word that let them pass.
enum class Gate : unsigned { k64, kL, kX, kR6 };
constexpr u32 gate_masks[] = {
    MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M64R6,  // 64-bit moves
    MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_R6,     // long format
    MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_R6,                        // COP1X, RECIP
    MIPS_CPU_ISA_R6,                                                           // release 6
};
static_assert(gate_masks[0] == 0x20E && gate_masks[1] == 0x30E && gate_masks[2] == 0x30C &&
              gate_masks[3] == 0x300);

bool gate(Gate g) { return boot_cpu_data().isa_level & gate_masks[static_cast<unsigned>(g)]; }

// --- FP registers ------------------------------------------------------------------------------

// FCSR's bit of each condition code.
constexpr u32 fpucondbit[8] = {fpu_cc_bit(0), fpu_cc_bit(1), fpu_cc_bit(2), fpu_cc_bit(3),
                               fpu_cc_bit(4), fpu_cc_bit(5), fpu_cc_bit(6), fpu_cc_bit(7)};
static_assert(fpucondbit[0] == 1u << 23 && fpucondbit[1] == 1u << 25 && fpucondbit[7] == 1u << 31);

constexpr u32 FPU_CSR_ENABLES = 0xF80;     // bits 11..7
constexpr u32 FPU_CSR_CAUSE_FLAGS = 0x3F07C;  // cause 17..12 and flags 6..2
constexpr u32 FPU_CSR_ENABLES_RM = 0xF83;
constexpr u32 FPU_CSR_FS = 1u << 24;
constexpr u32 FPU_CSR_CONDS = 0xFE800000u;

// User code always runs with 32-bit FP registers: single n is half (n & 1) of slot (n & ~1),
// double and long n the whole slot (n & ~1).
u32 sreg(const mips_fpu_struct* ctx, u32 n) { return get_fpr32(ctx, n, true); }
void set_sreg(mips_fpu_struct* ctx, u32 n, u32 v) { set_fpr32(ctx, n, true, v); }
u64 dreg(const mips_fpu_struct* ctx, u32 n) { return ctx->fpr[n & ~1u]; }
void set_dreg(mips_fpu_struct* ctx, u32 n, u64 v) { ctx->fpr[n & ~1u] = v; }

void set_gpr(pt_regs* xcp, u32 r, u32 v) {
  if (r) xcp->regs[r] = v;
}

// Whether an enabled exception's cause bit is set.
constexpr bool enabled_cause(u32 fcr31) { return (fcr31 >> 5) & fcr31 & FPU_CSR_ENABLES; }

u32 cfc1(const mips_fpu_struct* ctx, u32 reg) {
  u32 fcr31 = ctx->fcr31;
  switch (reg) {
    case FPCREG_RID: return boot_cpu_data().fpu_id;
    case FPCREG_FCCR: return ((fcr31 >> 24) & 0xFE) | ((fcr31 >> 23) & 1);
    case FPCREG_FEXR: return fcr31 & FPU_CSR_CAUSE_FLAGS;
    case FPCREG_FENR: return (fcr31 & FPU_CSR_ENABLES_RM) | ((fcr31 & FPU_CSR_FS) >> 22);
    case FPCREG_CSR: return fcr31;
    default: return 0;
  }
}

void ctc1(mips_fpu_struct* ctx, u32 reg, u32 value) {
  u32& fcr31 = ctx->fcr31;
  switch (reg) {
    case FPCREG_FCCR:
      fcr31 = (fcr31 & ~FPU_CSR_CONDS) | ((value & 0xFE) << 24) | ((value & 1) << 23);
      break;
    case FPCREG_FEXR:
      fcr31 = (fcr31 & ~FPU_CSR_CAUSE_FLAGS) | (value & FPU_CSR_CAUSE_FLAGS);
      break;
    case FPCREG_FENR:
      fcr31 = (fcr31 & ~(FPU_CSR_ENABLES_RM | FPU_CSR_FS)) | (value & FPU_CSR_ENABLES_RM) |
              ((value & 4) << 22);
      break;
    case FPCREG_CSR: {
      u32 ro = boot_cpu_data().fpu_msk31;
      fcr31 = (value & ~ro) | (fcr31 & ro);
      break;
    }
    default: break;
  }
}

// --- Loads and stores ----------------------------------------------------------------------

// Moves len bytes between user address va and the register value: 0, or SIGBUS beyond
// the user limit and SIGSEGV on a fault (an error counted and va stored either way).
int user_access(u32 va, void* val, unsigned len, bool store, void __user** fault_addr) {
  void __user* p = reinterpret_cast<void __user*>(static_cast<uintptr_t>(va));
  int sig = 0;
  if (!__access_ok(va, len, get_fs()))
    sig = SIGBUS;
  else if (store ? __copy_to_user(p, val, len) : __copy_from_user(val, p, len))
    sig = SIGSEGV;
  if (sig) {
    MIPS_FPU_EMU_INC_STATS(errors);
    *fault_addr = p;
  }
  return sig;
}

// LWC1, LDC1, SWC1, SDC1 (and the indexed forms) of register r at va.
int load_store(mips_fpu_struct* ctx, u32 op, u32 r, u32 va, void __user** fault_addr) {
  switch (op) {
    case OP_LWC1: {
      MIPS_FPU_EMU_INC_STATS(loads);
      u32 v;
      if (int sig = user_access(va, &v, 4, false, fault_addr)) return sig;
      set_sreg(ctx, r, v);
      return 0;
    }
    case OP_LDC1: {
      MIPS_FPU_EMU_INC_STATS(loads);
      u64 v;
      if (int sig = user_access(va, &v, 8, false, fault_addr)) return sig;
      set_dreg(ctx, r, v);
      return 0;
    }
    case OP_SWC1: {
      MIPS_FPU_EMU_INC_STATS(stores);
      u32 v = sreg(ctx, r);
      return user_access(va, &v, 4, true, fault_addr);
    }
    default: {
      MIPS_FPU_EMU_INC_STATS(stores);
      u64 v = dreg(ctx, r);
      return user_access(va, &v, 8, true, fault_addr);
    }
  }
}

// --- Arithmetic --------------------------------------------------------------------------------

int fpu_emu(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir);
int fpux_emu(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir, void __user** fault_addr);

// --- One instruction -------------------------------------------------------------------------

// What emulating an instruction may end in beyond 0 and a signal: a delay-slot frame was
// set up and EPC points into it, so the run ends.
constexpr int EMU_IN_FRAME = -1;

int emulate(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir, u32 next, unsigned long* contpc,
            void __user** fault_addr);

// MOVF/MOVT of general registers.
void movci(pt_regs* xcp, const mips_fpu_struct* ctx, u32 ir) {
  bool set = ctx->fcr31 & fpucondbit[(ir >> 18) & 7];
  if (set == static_cast<bool>(ir & (1u << 16))) set_gpr(xcp, rd_of(ir), xcp->regs[rs_of(ir)]);
}

// A branch on an FP condition at EPC whose delay-slot instruction is next.
int fp_branch(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir, u32 next, bool taken, bool likely,
              unsigned long* contpc, void __user** fault_addr) {
  xcp->cp0_cause |= CAUSEF_BD;
  if (!taken) {
    *contpc = xcp->cp0_epc + 4 + (likely ? 4 : 0);
    return 0;
  }
  u32 branch_pc = xcp->cp0_epc;
  xcp->cp0_epc += 4;
  *contpc = xcp->cp0_epc + (static_cast<u32>(simm_of(ir)) << 2);
  int sig;
  switch (op_of(next)) {
    case OP_LWC1: case OP_SWC1: case OP_LDC1: case OP_SDC1: case OP_COP1: case OP_COP1X:
      if (op_of(next) == OP_COP1X && !gate(Gate::kX)) {
        sig = SIGILL;
        break;
      }
      MIPS_FPU_EMU_INC_STATS(emulated);
      sig = emulate(xcp, ctx, next, 0, contpc, fault_addr);
      break;
    case OP_SPECIAL:
      if (func_of(next) == FUNC_MOVCI) {
        MIPS_FPU_EMU_INC_STATS(emulated);
        movci(xcp, ctx, next);
        return 0;
      }
      [[fallthrough]];
    default:
      sig = mips_dsemul(xcp, next, branch_pc, *contpc);
      if (sig < 0) return 0;  // a NOP: the branch is done
      if (sig == 0) return EMU_IN_FRAME;
      break;
  }
  // The branch runs again when the thread is resumed after the signal.
  if (sig) xcp->cp0_epc = branch_pc;
  return sig;
}

int emulate(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir, u32 next, unsigned long* contpc,
            void __user** fault_addr) {
  switch (op_of(ir)) {
    case OP_LWC1: case OP_LDC1: case OP_SWC1: case OP_SDC1:
      return load_store(ctx, op_of(ir), ft_of(ir),
                        xcp->regs[rs_of(ir)] + static_cast<u32>(simm_of(ir)), fault_addr);
    case OP_COP1X:
      if (!gate(Gate::kX)) return SIGILL;
      return fpux_emu(xcp, ctx, ir, fault_addr);
    case OP_SPECIAL:
      if (func_of(ir) != FUNC_MOVCI) return SIGILL;
      movci(xcp, ctx, ir);
      return 0;
    case OP_COP1: break;
    default: return SIGILL;
  }

  switch (u32 rs = rs_of(ir)) {
    case FR_MFC1: set_gpr(xcp, rt_of(ir), sreg(ctx, fs_of(ir))); return 0;
    case FR_MTC1: set_sreg(ctx, fs_of(ir), xcp->regs[rt_of(ir)]); return 0;
    case FR_DMFC1:
      if (!gate(Gate::k64)) return SIGILL;
      set_gpr(xcp, rt_of(ir), static_cast<u32>(dreg(ctx, fs_of(ir))));
      return 0;
    case FR_DMTC1:
      if (!gate(Gate::k64)) return SIGILL;
      set_dreg(ctx, fs_of(ir), xcp->regs[rt_of(ir)]);
      return 0;
    case FR_MFHC1:
      if (!gate(Gate::kR6)) return SIGILL;
      set_gpr(xcp, rt_of(ir), static_cast<u32>(ctx->fpr[fs_of(ir)] >> 32));
      return 0;
    case FR_MTHC1:
      if (!gate(Gate::kR6)) return SIGILL;
      ctx->fpr[fs_of(ir)] = (ctx->fpr[fs_of(ir)] & 0xFFFFFFFFull) |
                            (static_cast<u64>(xcp->regs[rt_of(ir)]) << 32);
      return 0;
    case FR_CFC1: set_gpr(xcp, rt_of(ir), cfc1(ctx, fs_of(ir))); return 0;
    case FR_CTC1:
      ctc1(ctx, fs_of(ir), rt_of(ir) ? xcp->regs[rt_of(ir)] : 0);
      return enabled_cause(ctx->fcr31) ? SIGFPE : 0;
    case FR_BC: {
      if (xcp->cp0_cause & CAUSEF_BD) return SIGILL;
      bool cond = ctx->fcr31 & fpucondbit[(ir >> 18) & 7];
      if (!(ir & (1u << 16))) cond = !cond;
      return fp_branch(xcp, ctx, ir, next, cond, ir & (1u << 17), contpc, fault_addr);
    }
    case FR_BC1EQZ: case FR_BC1NEZ: {
      if (!gate(Gate::kR6) || (xcp->cp0_cause & CAUSEF_BD)) return SIGILL;
      bool one = ctx->fpr[ft_of(ir)] & 1;
      return fp_branch(xcp, ctx, ir, next, rs == FR_BC1NEZ ? one : !one, false, contpc,
                       fault_addr);
    }
    default:
      if (rs < FR_ARITH || !(ir & (1u << 25))) return SIGILL;
      MIPS_FPU_EMU_INC_STATS(cp1ops);
      return fpu_emu(xcp, ctx, ir);
  }
}

// Emulates the instruction pair fetched at EPC (the second is the possible delay-slot
// instruction): 0 with EPC and Cause.BD moved on, EMU_IN_FRAME, or a signal.
int cop1Emulate(pt_regs* xcp, mips_fpu_struct* ctx, mm_decoded_insn dec,
                void __user** fault_addr) {
  unsigned long contpc = xcp->cp0_epc + 4;
  u32 ir = dec.insn;
  if (xcp->cp0_cause & CAUSEF_BD) {
    if (isBranchInstr(xcp, dec, &contpc))
      ir = dec.next_insn;
    else
      xcp->cp0_cause &= ~CAUSEF_BD;
  }
  MIPS_FPU_EMU_INC_STATS(emulated);
  int sig = emulate(xcp, ctx, ir, dec.next_insn, &contpc, fault_addr);
  if (sig) return sig;
  xcp->cp0_epc = static_cast<u32>(contpc);
  xcp->cp0_cause &= ~CAUSEF_BD;
  return 0;
}

// Lets another task run when one is due between two instructions of a run.
void offer_resched() {
  if (test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED)) schedule();
}

}  // namespace

// --- Branches before a delay slot ------------------------------------------------------------

int isBranchInstr(pt_regs* regs, mm_decoded_insn dec_insn, unsigned long* contpc) {
  const u32 ir = dec_insn.insn, epc = regs->cp0_epc;
  const u32 next = epc + 8, target = epc + 4 + (static_cast<u32>(simm_of(ir)) << 2);
  const u32 vs = regs->regs[rs_of(ir)], vt = regs->regs[rt_of(ir)];
  auto branch = [&](bool cond) {
    *contpc = cond ? target : next;
    return 1;
  };
  switch (op_of(ir)) {
    case OP_SPECIAL:
      if (func_of(ir) == FUNC_JALR) {
        set_gpr(regs, rd_of(ir), epc + 8);
        *contpc = vs;
        return 1;
      }
      if (func_of(ir) == FUNC_JR) {
        *contpc = vs;
        return 1;
      }
      return 0;
    case OP_REGIMM:
      switch (rt_of(ir)) {
        case RI_BLTZAL: case RI_BLTZALL: regs->regs[31] = epc + 8; [[fallthrough]];
        case RI_BLTZ: case RI_BLTZL: return branch(static_cast<s32>(vs) < 0);
        case RI_BGEZAL: case RI_BGEZALL: regs->regs[31] = epc + 8; [[fallthrough]];
        case RI_BGEZ: case RI_BGEZL: return branch(static_cast<s32>(vs) >= 0);
        default: return 0;
      }
    case OP_JAL: case OP_JALX:
      regs->regs[31] = epc + 8;
      [[fallthrough]];
    case OP_J:
      *contpc = ((epc + 4) & 0xF0000000u) | ((ir & 0x03FFFFFFu) << 2);
      return 1;
    case OP_BEQ: case OP_BEQL: return branch(vs == vt);
    case OP_BNE: case OP_BNEL: return branch(vs != vt);
    case OP_BLEZ: case OP_BLEZL: return branch(static_cast<s32>(vs) <= 0);
    case OP_BGTZ: case OP_BGTZL: return branch(static_cast<s32>(vs) > 0);
    case OP_COP0: case OP_COP1: case OP_COP1 + 1: case OP_COP1X:
      // BC0 to BC3: all tested against the FP condition codes.
      if (rs_of(ir) != FR_BC) return 0;
      {
        bool set = current->thread.fpu.fcr31 & fpucondbit[(rt_of(ir) >> 2) & 7];
        return branch((rt_of(ir) & 1) ? set : !set);
      }
    default:
      return 0;
  }
}

// --- The fetch loop ----------------------------------------------------------------------------

int fpu_emulator_cop1Handler(pt_regs* xcp, mips_fpu_struct* ctx, int has_fpu,
                             void __user** fault_addr) {
  const u32 oldepc = xcp->cp0_epc;
  int sig = 0;
  u32 prevepc;
  do {
    prevepc = xcp->cp0_epc;
    mm_decoded_insn dec;
    u32 pair[2];
    if (!__access_ok(prevepc, 8, get_fs()) ||
        __copy_from_user(pair, reinterpret_cast<const void __user*>(static_cast<uintptr_t>(prevepc)),
                         sizeof pair)) {
      MIPS_FPU_EMU_INC_STATS(errors);
      return SIGBUS;
    }
    dec.insn = pair[0];
    dec.next_insn = pair[1];
    if (dec.insn == 0) {
      xcp->cp0_epc += 4;  // a NOP
    } else {
      sig = cop1Emulate(xcp, ctx, dec, fault_addr);
      if (sig == EMU_IN_FRAME) return 0;
      if (sig) break;
    }
    if (has_fpu) return 0;
    offer_resched();
  } while (xcp->cp0_epc > prevepc);

  // A non-FP instruction after at least one emulated one just ends the run.
  if (sig == SIGILL && xcp->cp0_epc != oldepc) sig = 0;
  return sig;
}

// --- Arithmetic --------------------------------------------------------------------------------

namespace {

int fpu_emu(pt_regs*, mips_fpu_struct*, u32) { return SIGILL; }

int fpux_emu(pt_regs*, mips_fpu_struct*, u32, void __user**) {
  MIPS_FPU_EMU_INC_STATS(cp1xops);
  return SIGILL;
}

}  // namespace

}  // namespace krevo

// The COP1 instruction emulator: fetches the FP instruction at EPC, performs it on the
// thread's FP context, moves EPC on and keeps going while the following instructions are
// FP instructions too, so that a run of FP code costs one trap. Loads and stores, moves,
// the control registers, branches on the condition codes (their delay-slot instruction
// included) and the conditional moves are here; the arithmetic goes to the IEEE 754
// library.
#include <krevo/kernel.h>
#include <krevo/printk.h>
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
#include "ieee754.h"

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
enum : u32 { FMT_S = 16, FMT_D = 17, FMT_W = 20, FMT_L = 21 };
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

constexpr u32 FPU_CSR_CAUSE_FLAGS = 0x3F07C;  // cause 17..12 and flags 6..2
constexpr u32 FPU_CSR_ENABLES_RM = FPU_CSR_ALL_E | FPU_CSR_RM;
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
constexpr bool enabled_cause(u32 fcr31) { return (fcr31 >> 5) & fcr31 & FPU_CSR_ALL_E; }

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
    fpuemu_count(&mips_fpu_emulator_stats::errors);
    *fault_addr = p;
  }
  return sig;
}

// LWC1, LDC1, SWC1, SDC1 (and the indexed forms) of register r at va.
int load_store(mips_fpu_struct* ctx, u32 op, u32 r, u32 va, void __user** fault_addr) {
  switch (op) {
    case OP_LWC1: {
      fpuemu_count(&mips_fpu_emulator_stats::loads);
      u32 v;
      if (int sig = user_access(va, &v, 4, false, fault_addr)) return sig;
      set_sreg(ctx, r, v);
      return 0;
    }
    case OP_LDC1: {
      fpuemu_count(&mips_fpu_emulator_stats::loads);
      u64 v;
      if (int sig = user_access(va, &v, 8, false, fault_addr)) return sig;
      set_dreg(ctx, r, v);
      return 0;
    }
    case OP_SWC1: {
      fpuemu_count(&mips_fpu_emulator_stats::stores);
      u32 v = sreg(ctx, r);
      return user_access(va, &v, 4, true, fault_addr);
    }
    default: {
      fpuemu_count(&mips_fpu_emulator_stats::stores);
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
      fpuemu_count(&mips_fpu_emulator_stats::emulated);
      sig = emulate(xcp, ctx, next, 0, contpc, fault_addr);
      break;
    case OP_SPECIAL:
      if (func_of(next) == FUNC_MOVCI) {
        fpuemu_count(&mips_fpu_emulator_stats::emulated);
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
      fpuemu_count(&mips_fpu_emulator_stats::cp1ops);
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
  fpuemu_count(&mips_fpu_emulator_stats::emulated);
  int sig = emulate(xcp, ctx, ir, dec.next_insn, &contpc, fault_addr);
  if (sig) return sig;
  xcp->cp0_epc = static_cast<u32>(contpc);
  xcp->cp0_cause &= ~CAUSEF_BD;
  return 0;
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
      fpuemu_count(&mips_fpu_emulator_stats::errors);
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
    _cond_resched();  // another task may run between two instructions of a run
  } while (xcp->cp0_epc > prevepc);

  // A non-FP instruction after at least one emulated one just ends the run.
  if (sig == SIGILL && xcp->cp0_epc != oldepc) sig = 0;
  return sig;
}

// --- Arithmetic --------------------------------------------------------------------------------

namespace {

// The compare masks of C.cond and CMP.cond by the low three bits of the condition (F, UN,
// EQ, UEQ, OLT, ULT, OLE, ULE), and those of the release-6 conditions with bit 4 set
// (1 OR, 2 UNE, 3 NE; the others are reserved).
constexpr int cmptab[8] = {
    0,
    IEEE754_CUN,
    IEEE754_CEQ,
    IEEE754_CEQ | IEEE754_CUN,
    IEEE754_CLT,
    IEEE754_CLT | IEEE754_CUN,
    IEEE754_CLT | IEEE754_CEQ,
    IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN,
};
constexpr int negative_cmptab[8] = {
    0,
    IEEE754_CLT | IEEE754_CGT | IEEE754_CEQ,
    IEEE754_CLT | IEEE754_CGT | IEEE754_CUN,
    IEEE754_CLT | IEEE754_CGT,
    0, 0, 0, 0,
};
static_assert(cmptab[3] == 10 && cmptab[7] == 11 && negative_cmptab[1] == 7 &&
              negative_cmptab[2] == 13 && negative_cmptab[3] == 5);

// What a library cause bit reports into FCSR (its cause and flag bits) and the counter it
// advances.
struct cause_report {
  u32 ieee, fcsr;
  u32 mips_fpu_emulator_stats::*counter;
};
constexpr cause_report cause_reports[] = {
    {IEEE754_INEXACT, 0x1004, &mips_fpu_emulator_stats::ieee754_inexact},
    {IEEE754_UNDERFLOW, 0x2008, &mips_fpu_emulator_stats::ieee754_underflow},
    {IEEE754_OVERFLOW, 0x4010, &mips_fpu_emulator_stats::ieee754_overflow},
    {IEEE754_ZERO_DIVIDE, 0x8020, &mips_fpu_emulator_stats::ieee754_zerodiv},
    {IEEE754_INVALID_OPERATION, 0x10040, &mips_fpu_emulator_stats::ieee754_invalidop},
};

// The report step: the cause bits the library left become FCSR's cause (flags accumulate,
// the unimplemented cause is cleared) and are counted; SIGFPE when one is enabled.
int report(mips_fpu_struct* ctx, u32 reported = 0x1F) {
  u32 cx = (ctx->fcr31 >> FPU_CSR_CAUSE_SHIFT) & reported;
  u32 rcsr = 0;
  for (const cause_report& c : cause_reports) {
    if (!(cx & c.ieee)) continue;
    rcsr |= c.fcsr;
    fpuemu_count(c.counter);
  }
  ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_ALL_X) | rcsr;
  return enabled_cause(ctx->fcr31) ? SIGFPE : 0;
}

// Where a result goes: the 32-bit register (single, word), the 64-bit slot (double, long)
// or a condition code.
enum class Dest { k32, k64, kCond };
struct Result {
  Dest dest;
  u64 bits;
  bool reported;  // step c (the report step) rather than step n
};

// Step c or n, then the result is written (with clear_cause false, FCSR's causes are
// final already).
int finish(mips_fpu_struct* ctx, u32 fd, const Result& r, bool clear_cause = true) {
  if (r.reported) {
    if (int sig = report(ctx)) return sig;
  } else if (clear_cause) {
    ctx->fcr31 &= ~FPU_CSR_ALL_X;
  }
  switch (r.dest) {
    case Dest::k32: set_sreg(ctx, fd, static_cast<u32>(r.bits)); break;
    case Dest::k64: set_dreg(ctx, fd, r.bits); break;
    case Dest::kCond:
      if (r.bits)
        ctx->fcr31 |= fpucondbit[fd >> 2];
      else
        ctx->fcr31 &= ~fpucondbit[fd >> 2];
      break;
  }
  return 0;
}

// A compare: the condition (or, with all_ones, a mask of the result's width), where a
// signalling compare that raised invalid reports it directly, uncounted.
template <class V>
int compare(mips_fpu_struct* ctx, u32 fd, int (*cmp)(V, V, int, int), V fs, V ft, int mask,
            bool signalling, Dest dest) {
  int rv = cmp(fs, ft, mask, signalling);
  u64 bits = rv ? (dest == Dest::k32 ? 0xFFFFFFFFull : dest == Dest::k64 ? ~0ull : 1) : 0;
  if (signalling && (ieee754_getcx() & IEEE754_INVALID_OPERATION)) {
    ctx->fcr31 = (ctx->fcr31 & ~FPU_CSR_ALL_X) | 0x10040;
    if (enabled_cause(ctx->fcr31)) return SIGFPE;
    return finish(ctx, fd, {dest, bits, false}, false);
  }
  return finish(ctx, fd, {dest, bits, true});
}

// The library's operations of a format, and its registers.
struct SingleFmt {
  using V = ieee754sp;
  static constexpr Dest dest = Dest::k32;
  static V get(const mips_fpu_struct* c, u32 n) { return {sreg(c, n)}; }
  static u64 bits(V v) { return v.bits; }
  static constexpr auto add = ieee754sp_add, sub = ieee754sp_sub, mul = ieee754sp_mul,
                        div = ieee754sp_div, fmin = ieee754sp_fmin, fmax = ieee754sp_fmax,
                        fmina = ieee754sp_fmina, fmaxa = ieee754sp_fmaxa;
  static constexpr auto sqrt = ieee754sp_sqrt, abs = ieee754sp_abs, neg = ieee754sp_neg;
  static constexpr auto maddf = ieee754sp_maddf, msubf = ieee754sp_msubf;
  static constexpr auto cmp = ieee754sp_cmp;
  static constexpr auto tint = ieee754sp_tint;
  static constexpr auto tlong = ieee754sp_tlong;
  static constexpr auto flong = ieee754sp_flong;
  static constexpr auto class2008 = ieee754sp_2008class;
  static V one() { return {__ieee754sp_spcvals[2]}; }  // +1
};
struct DoubleFmt {
  using V = ieee754dp;
  static constexpr Dest dest = Dest::k64;
  static V get(const mips_fpu_struct* c, u32 n) { return {dreg(c, n)}; }
  static u64 bits(V v) { return v.bits; }
  static constexpr auto add = ieee754dp_add, sub = ieee754dp_sub, mul = ieee754dp_mul,
                        div = ieee754dp_div, fmin = ieee754dp_fmin, fmax = ieee754dp_fmax,
                        fmina = ieee754dp_fmina, fmaxa = ieee754dp_fmaxa;
  static constexpr auto sqrt = ieee754dp_sqrt, abs = ieee754dp_abs, neg = ieee754dp_neg;
  static constexpr auto maddf = ieee754dp_maddf, msubf = ieee754dp_msubf;
  static constexpr auto cmp = ieee754dp_cmp;
  static constexpr auto tint = ieee754dp_tint;
  static constexpr auto tlong = ieee754dp_tlong;
  static constexpr auto flong = ieee754dp_flong;
  static constexpr auto class2008 = ieee754dp_2008class;
  static V one() { return {__ieee754dp_spcvals[2]}; }  // +1
};

// Runs op with the rounding mode rm, then gives FCSR's mode back.
template <class Op>
auto with_rounding(u32 rm, Op op) {
  u32& csr = ieee754_csr();
  u32 saved = csr & FPU_CSR_RM;
  csr = (csr & ~FPU_CSR_RM) | rm;
  auto r = op();
  csr = (csr & ~FPU_CSR_RM) | saved;
  return r;
}

// The multiply-add family: the product and the sum are each rounded, and the exceptions
// of every step are reported together.
template <class F>
typename F::V fused(typename F::V r, typename F::V s, typename F::V t, bool minus, bool negate) {
  u32& csr = ieee754_csr();
  constexpr u32 kept_mask = FPU_CSR_ALL_X | FPU_CSR_ALL_F;
  typename F::V p = F::mul(s, t);
  u32 kept = csr & kept_mask;
  typename F::V sum = minus ? F::sub(p, r) : F::add(p, r);
  csr |= kept;
  if (negate) {
    kept = csr & kept_mask;
    sum = F::neg(sum);
    csr |= kept;
  }
  return sum;
}

template <class F>
typename F::V recip(typename F::V x) {
  return F::div(F::one(), x);
}
template <class F>
typename F::V rsqrt(typename F::V x) {
  return F::div(F::one(), F::sqrt(x));
}

// Formats S and D.
template <class F>
int fp_arith(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir) {
  using V = typename F::V;
  const u32 func = func_of(ir), fd = fd_of(ir);
  const V fs = F::get(ctx, fs_of(ir)), ft = F::get(ctx, ft_of(ir));
  auto val = [](V v) { return Result{F::dest, F::bits(v), true}; };
  auto moved = [&](V v) { return finish(ctx, fd, {F::dest, F::bits(v), false}); };

  if (func >= 0x30) {
    if (gate(Gate::kR6)) return SIGILL;
    u32 cond = func & 15;
    return compare<V>(ctx, fd, F::cmp, fs, ft, cmptab[cond & 7], cond & 8, Dest::kCond);
  }
  Result r;
  switch (func) {
    case 0x00: r = val(F::add(fs, ft)); break;
    case 0x01: r = val(F::sub(fs, ft)); break;
    case 0x02: r = val(F::mul(fs, ft)); break;
    case 0x03: r = val(F::div(fs, ft)); break;
    case 0x04: r = val(F::sqrt(fs)); break;
    case 0x05: r = val(F::abs(fs)); break;
    case 0x06: r = val(fs); break;  // reports the causes FCSR holds already
    case 0x07: r = val(F::neg(fs)); break;
    case 0x08: case 0x09: case 0x0A: case 0x0B:
      if (!gate(Gate::kL)) return SIGILL;
      r = {Dest::k64, static_cast<u64>(with_rounding(func & 3, [&] { return F::tlong(fs); })), true};
      break;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F:
      r = {Dest::k32, static_cast<u32>(with_rounding(func & 3, [&] { return F::tint(fs); })), true};
      break;
    case 0x10:  // SEL
      if (!gate(Gate::kR6)) return SIGILL;
      return moved((F::bits(F::get(ctx, fd)) & 1) ? ft : fs);
    case 0x11: {  // MOVF, MOVT
      bool set = ctx->fcr31 & fpucondbit[(ir >> 18) & 7];
      if (set != static_cast<bool>(ir & (1u << 16))) return 0;
      return moved(fs);
    }
    case 0x12:  // MOVZ
      if (xcp->regs[ft_of(ir)] != 0) return 0;
      return moved(fs);
    case 0x13:  // MOVN
      if (xcp->regs[ft_of(ir)] == 0) return 0;
      return moved(fs);
    case 0x14:  // SELEQZ
      if (!gate(Gate::kR6)) return SIGILL;
      return moved((F::bits(ft) & 1) ? V{} : fs);
    case 0x17:  // SELNEZ
      if (!gate(Gate::kR6)) return SIGILL;
      return moved((F::bits(ft) & 1) ? fs : V{});
    case 0x15:
      if (!gate(Gate::kX)) return SIGILL;
      r = val(recip<F>(fs));
      break;
    case 0x16:
      if (!gate(Gate::kX)) return SIGILL;
      r = val(rsqrt<F>(fs));
      break;
    case 0x18: case 0x19: {  // MADDF, MSUBF
      if (!gate(Gate::kR6)) return SIGILL;
      V z = F::get(ctx, fd);
      return moved(func == 0x18 ? F::maddf(z, fs, ft) : F::msubf(z, fs, ft));
    }
    case 0x1A:  // RINT
      if (!gate(Gate::kR6)) return SIGILL;
      r = val(F::flong(F::tlong(fs)));
      break;
    case 0x1B:  // CLASS
      if (!gate(Gate::kR6)) return SIGILL;
      return finish(ctx, fd, {F::dest, static_cast<u32>(F::class2008(fs)), false});
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: {
      if (!gate(Gate::kR6)) return SIGILL;
      constexpr V (*minmax[4])(V, V) = {F::fmin, F::fmina, F::fmax, F::fmaxa};
      return moved(minmax[func - 0x1C](fs, ft));
    }
    case 0x20:  // CVT.S
      if constexpr (F::dest == Dest::k32) return SIGILL;
      else r = {Dest::k32, ieee754sp_fdp(fs).bits, true};
      break;
    case 0x21:  // CVT.D
      if constexpr (F::dest == Dest::k64) return SIGILL;
      else r = {Dest::k64, ieee754dp_fsp(fs).bits, true};
      break;
    case 0x24: r = {Dest::k32, static_cast<u32>(F::tint(fs)), true}; break;
    case 0x25:
      if (!gate(Gate::kL)) return SIGILL;
      r = {Dest::k64, static_cast<u64>(F::tlong(fs)), true};
      break;
    default: return SIGILL;
  }
  return finish(ctx, fd, r);
}

// The release-6 CMP.cond of a format into a mask of the result's width.
template <class F>
int r6_compare(mips_fpu_struct* ctx, u32 ir, Dest dest, const char* reserved) {
  u32 cond = func_of(ir) & 31;
  int mask;
  if (!(cond & 0x10)) {
    mask = cmptab[cond & 7];
  } else if ((cond & 7) >= 1 && (cond & 7) <= 3) {
    mask = negative_cmptab[cond & 7];
  } else {
    printk(KERN_ERR "%s", reserved);
    return SIGILL;
  }
  return compare<typename F::V>(ctx, fd_of(ir), F::cmp, F::get(ctx, fs_of(ir)), F::get(ctx, ft_of(ir)),
                                mask, cond & 8, dest);
}

int fpu_emu(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir) {
  const u32 func = func_of(ir), fd = fd_of(ir);
  switch (rs_of(ir)) {
    case FMT_S: return fp_arith<SingleFmt>(xcp, ctx, ir);
    case FMT_D: return fp_arith<DoubleFmt>(xcp, ctx, ir);
    case FMT_W: {
      int w = static_cast<int>(sreg(ctx, fs_of(ir)));
      if (func == 0x20) return finish(ctx, fd, {Dest::k32, ieee754sp_fint(w).bits, true});
      if (func == 0x21) return finish(ctx, fd, {Dest::k64, ieee754dp_fint(w).bits, true});
      if (func < 0x20 && gate(Gate::kR6))
        return r6_compare<SingleFmt>(ctx, ir, Dest::k32, "Reserved MIPS R6 CMP.condn.S operation\n");
      return SIGILL;
    }
    case FMT_L: {
      if (!gate(Gate::kL)) return SIGILL;
      s64 l = static_cast<s64>(dreg(ctx, fs_of(ir)));
      if (func == 0x20) return finish(ctx, fd, {Dest::k32, ieee754sp_flong(l).bits, true});
      if (func == 0x21) return finish(ctx, fd, {Dest::k64, ieee754dp_flong(l).bits, true});
      if (func < 0x20 && gate(Gate::kR6))
        return r6_compare<DoubleFmt>(ctx, ir, Dest::k64, "Reserved MIPS R6 CMP.condn.D operation\n");
      return SIGILL;
    }
    default: return SIGILL;
  }
}

// COP1X: indexed loads and stores, the multiply-add family.
template <class F>
int fused_op(mips_fpu_struct* ctx, u32 ir, bool minus, bool negate) {
  typename F::V r = F::get(ctx, fr_of(ir)), s = F::get(ctx, fs_of(ir)), t = F::get(ctx, ft_of(ir));
  typename F::V v = fused<F>(r, s, t, minus, negate);
  if constexpr (F::dest == Dest::k32)
    set_sreg(ctx, fd_of(ir), v.bits);
  else
    set_dreg(ctx, fd_of(ir), v.bits);
  return report(ctx, IEEE754_INEXACT | IEEE754_UNDERFLOW | IEEE754_OVERFLOW |
                         IEEE754_INVALID_OPERATION);
}

int fpux_emu(pt_regs* xcp, mips_fpu_struct* ctx, u32 ir, void __user** fault_addr) {
  fpuemu_count(&mips_fpu_emulator_stats::cp1xops);
  const u32 va = xcp->regs[fr_of(ir)] + xcp->regs[ft_of(ir)];
  switch (func_of(ir)) {
    case 0x00: return load_store(ctx, OP_LWC1, fd_of(ir), va, fault_addr);
    case 0x01: return load_store(ctx, OP_LDC1, fd_of(ir), va, fault_addr);
    case 0x08: return load_store(ctx, OP_SWC1, fs_of(ir), va, fault_addr);
    case 0x09: return load_store(ctx, OP_SDC1, fs_of(ir), va, fault_addr);
    case 0x20: return fused_op<SingleFmt>(ctx, ir, false, false);
    case 0x21: return fused_op<DoubleFmt>(ctx, ir, false, false);
    case 0x28: return fused_op<SingleFmt>(ctx, ir, true, false);
    case 0x29: return fused_op<DoubleFmt>(ctx, ir, true, false);
    case 0x30: return fused_op<SingleFmt>(ctx, ir, false, true);
    case 0x31: return fused_op<DoubleFmt>(ctx, ir, false, true);
    case 0x38: return fused_op<SingleFmt>(ctx, ir, true, true);
    case 0x39: return fused_op<DoubleFmt>(ctx, ir, true, true);
    case 0x0F: return 0;  // PREFX
    default: return SIGILL;
  }
}

}  // namespace

}  // namespace krevo

// The MIPS32 release 2 decoder: instruction word to instruction kind and operands.
//
// Register operands index Cpu::R; a destination that names register 0 is R_SINK, so
// handlers write their result unconditionally. Instructions whose only effect would be
// a write to register 0 decode as NOP. What this core lacks decodes to the kind that
// raises its exception: COP1 and its loads, stores and moves to CPU1 (Coprocessor
// Unusable, CE = 1, while Status.CU1 is clear), COP2 to CPU2, and 64-bit, DSP, MIPS16,
// MSA and the other absent instructions (rdhwr included) to RI.
#include "interp.h"
#include "kinds.h"

namespace sim {

namespace {

inline std::uint8_t dst(unsigned r) { return static_cast<std::uint8_t>(r ? r : static_cast<unsigned>(R_SINK)); }
inline std::uint32_t simm(std::uint32_t w) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
}

unsigned special(std::uint32_t w, Op& op) {
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
  unsigned fn = w & 63;
  op.a = static_cast<std::uint8_t>(rs);
  op.b = static_cast<std::uint8_t>(rt);
  op.d = dst(rd);
  op.sa = static_cast<std::uint8_t>(sa);
  // Pure results to register 0 do nothing.
  auto alu = [&](unsigned k) { return rd == 0 ? static_cast<unsigned>(K_NOP) : k; };
  switch (fn) {
    case 0x00: return alu(K_SLL);
    case 0x01: return K_CPU1;  // movf/movt: an FPU instruction
    case 0x02:
      if (rs == 1) return alu(K_ROTR);
      if (rs == 0) return alu(K_SRL);
      return K_RI;
    case 0x03: return alu(K_SRA);
    case 0x04: return alu(K_SLLV);
    case 0x06:
      if (sa == 1) return alu(K_ROTRV);
      if (sa == 0) return alu(K_SRLV);
      return K_RI;
    case 0x07: return alu(K_SRAV);
    case 0x08: return K_JR;
    case 0x09: return K_JALR;
    case 0x0A: return alu(K_MOVZ);
    case 0x0B: return alu(K_MOVN);
    case 0x0C: return K_SYSCALL;
    case 0x0D: return K_BREAK;
    case 0x0F: return K_NOP;  // sync
    case 0x10: return alu(K_MFHI);
    case 0x11: return K_MTHI;
    case 0x12: return alu(K_MFLO);
    case 0x13: return K_MTLO;
    case 0x18: return K_MULT;
    case 0x19: return K_MULTU;
    case 0x1A: return K_DIV;
    case 0x1B: return K_DIVU;
    case 0x20: return K_ADD;
    case 0x21: return alu(K_ADDU);
    case 0x22: return K_SUB;
    case 0x23: return alu(K_SUBU);
    case 0x24: return alu(K_AND);
    case 0x25: return alu(K_OR);
    case 0x26: return alu(K_XOR);
    case 0x27: return alu(K_NOR);
    case 0x2A: return alu(K_SLT);
    case 0x2B: return alu(K_SLTU);
    case 0x30: return K_TGE;
    case 0x31: return K_TGEU;
    case 0x32: return K_TLT;
    case 0x33: return K_TLTU;
    case 0x34: return K_TEQ;
    case 0x36: return K_TNE;
    default: return K_RI;
  }
}

unsigned regimm(std::uint32_t w, Op& op) {
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  op.a = static_cast<std::uint8_t>(rs);
  op.imm = simm(w);
  switch (rt) {
    case 0x00: op.imm <<= 2; return K_BLTZ;
    case 0x01: op.imm <<= 2; return K_BGEZ;
    case 0x02: op.imm <<= 2; return K_BLTZL;
    case 0x03: op.imm <<= 2; return K_BGEZL;
    case 0x08: return K_TGEI;
    case 0x09: return K_TGEIU;
    case 0x0A: return K_TLTI;
    case 0x0B: return K_TLTIU;
    case 0x0C: return K_TEQI;
    case 0x0E: return K_TNEI;
    case 0x10: op.imm <<= 2; return K_BLTZAL;
    case 0x11: op.imm <<= 2; return K_BGEZAL;
    case 0x12: op.imm <<= 2; return K_BLTZALL;
    case 0x13: op.imm <<= 2; return K_BGEZALL;
    case 0x1F: return K_SYNCI;
    default: return K_RI;
  }
}

unsigned cop0(std::uint32_t w, Op& op) {
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  op.b = static_cast<std::uint8_t>(rt);
  op.d = dst(rt);
  op.sa = static_cast<std::uint8_t>(rd);
  op.imm = w & 7;
  if (rs == 0x00 && (w & 0x7F8) == 0) return K_MFC0;
  if (rs == 0x04 && (w & 0x7F8) == 0) return K_MTC0;
  if (rs == 0x0B && rd == 12 && (w & 0x7DF) == 0) return (w & 0x20) ? K_EI : K_DI;
  if (rs & 0x10) {
    switch (w & 0x3F) {
      case 0x01: return K_TLBR;
      case 0x02: return K_TLBWI;
      case 0x06: return K_TLBWR;
      case 0x08: return K_TLBP;
      case 0x18: return K_ERET;
      case 0x20: return K_WAIT;
      default: return K_RI;
    }
  }
  return K_RI;
}

unsigned special2(std::uint32_t w, Op& op) {
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  op.a = static_cast<std::uint8_t>(rs);
  op.b = static_cast<std::uint8_t>(rt);
  op.d = dst(rd);
  switch (w & 63) {
    case 0x00: return K_MADD;
    case 0x01: return K_MADDU;
    case 0x02: return rd ? K_MUL : K_NOP;
    case 0x04: return K_MSUB;
    case 0x05: return K_MSUBU;
    case 0x20: return rd ? K_CLZ : K_NOP;
    case 0x21: return rd ? K_CLO : K_NOP;
    default: return K_RI;  // sdbbp (no EJTAG) and the rest
  }
}

unsigned special3(std::uint32_t w, Op& op) {
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
  op.a = static_cast<std::uint8_t>(rs);
  op.b = static_cast<std::uint8_t>(rt);
  op.sa = static_cast<std::uint8_t>(sa);
  switch (w & 63) {
    case 0x00: {  // ext rt, rs, pos, size: rd = size - 1
      unsigned size = rd + 1;
      if (sa + size > 32) return K_RI;
      op.d = dst(rt);
      op.imm = size == 32 ? 0xFFFFFFFFu : ((1u << size) - 1);
      return rt ? K_EXT : K_NOP;
    }
    case 0x04: {  // ins rt, rs, pos, size: rd = pos + size - 1
      if (rd < sa) return K_RI;
      unsigned size = rd - sa + 1;
      op.d = dst(rt);
      op.imm = (size == 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << sa;
      return rt ? K_INS : K_NOP;
    }
    case 0x20:
      op.d = dst(rd);
      switch (sa) {
        case 0x02: return rd ? K_WSBH : K_NOP;
        case 0x10: return rd ? K_SEB : K_NOP;
        case 0x18: return rd ? K_SEH : K_NOP;
        default: return K_RI;
      }
    default:
      return K_RI;  // rdhwr (emulated by the kernel), DSP and the rest
  }
}

}  // namespace

unsigned decode(std::uint32_t w, Op& op) {
  op.a = op.b = 0;
  op.d = R_SINK;
  op.sa = 0;
  op.imm = 0;
  unsigned opc = w >> 26;
  unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  auto itype = [&](bool sign) {
    op.a = static_cast<std::uint8_t>(rs);
    op.b = static_cast<std::uint8_t>(rt);
    op.d = dst(rt);
    op.imm = sign ? simm(w) : (w & 0xFFFF);
  };
  auto branch = [&](unsigned k) {
    op.a = static_cast<std::uint8_t>(rs);
    op.b = static_cast<std::uint8_t>(rt);
    op.imm = simm(w) << 2;
    return k;
  };
  switch (opc) {
    case 0x00: return special(w, op);
    case 0x01: return regimm(w, op);
    case 0x02: op.imm = (w & 0x03FFFFFF) << 2; return K_J;
    case 0x03: op.imm = (w & 0x03FFFFFF) << 2; return K_JAL;
    case 0x04: return branch(K_BEQ);
    case 0x05: return branch(K_BNE);
    case 0x06: return rt ? K_RI : branch(K_BLEZ);
    case 0x07: return rt ? K_RI : branch(K_BGTZ);
    case 0x08: itype(true); return K_ADDI;
    case 0x09: itype(true); return rt ? K_ADDIU : K_NOP;
    case 0x0A: itype(true); return rt ? K_SLTI : K_NOP;
    case 0x0B: itype(true); return rt ? K_SLTIU : K_NOP;
    case 0x0C: itype(false); return rt ? K_ANDI : K_NOP;
    case 0x0D: itype(false); return rt ? K_ORI : K_NOP;
    case 0x0E: itype(false); return rt ? K_XORI : K_NOP;
    case 0x0F: itype(false); op.imm <<= 16; return rt ? K_LUI : K_NOP;
    case 0x10: return cop0(w, op);
    case 0x11: return K_CPU1;  // COP1
    case 0x12: return K_CPU2;  // COP2
    case 0x13: return K_CPU1;  // COP1X
    case 0x14: return branch(K_BEQL);
    case 0x15: return branch(K_BNEL);
    case 0x16: return rt ? K_RI : branch(K_BLEZL);
    case 0x17: return rt ? K_RI : branch(K_BGTZL);
    case 0x1C: return special2(w, op);
    case 0x1F: return special3(w, op);
    case 0x20: itype(true); return K_LB;
    case 0x21: itype(true); return K_LH;
    case 0x22: itype(true); return K_LWL;
    case 0x23: itype(true); return K_LW;
    case 0x24: itype(true); return K_LBU;
    case 0x25: itype(true); return K_LHU;
    case 0x26: itype(true); return K_LWR;
    case 0x28: itype(true); return K_SB;
    case 0x29: itype(true); return K_SH;
    case 0x2A: itype(true); return K_SWL;
    case 0x2B: itype(true); return K_SW;
    case 0x2E: itype(true); return K_SWR;
    case 0x2F: itype(true); return K_CACHE;
    case 0x30: itype(true); return K_LL;
    case 0x31: case 0x35: case 0x39: case 0x3D: return K_CPU1;  // lwc1 ldc1 swc1 sdc1
    case 0x32: case 0x36: case 0x3A: case 0x3E: return K_CPU2;  // lwc2 ldc2 swc2 sdc2
    case 0x33: return K_NOP;  // pref
    case 0x38: itype(true); return K_SC;
    default: return K_RI;
  }
}

InsnClass classify(std::uint32_t word) {
  Op op;
  switch (decode(word, op)) {
    case K_RI: return InsnClass::kReserved;
    case K_CPU1:
    case K_CPU2: return InsnClass::kCoprocessor;
    default: return InsnClass::kImplemented;
  }
}

}  // namespace sim

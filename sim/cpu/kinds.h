// The instruction kinds the decoder produces and the interpreter implements, in one
// list so that the decoder's numbers and the interpreter's handler tables agree.
#pragma once

#define SIM_CPU_KINDS(X)                                                                   \
  X(UNDEC) X(PAGEEND) X(GATE) X(RETMARK) X(WATCH) X(NOP) X(RI) X(CPU1) X(CPU2)             \
  X(SLL) X(SRL) X(SRA) X(ROTR) X(SLLV) X(SRLV) X(SRAV) X(ROTRV)                            \
  X(JR) X(JALR) X(MOVZ) X(MOVN) X(SYSCALL) X(BREAK) X(MFHI) X(MTHI) X(MFLO) X(MTLO)        \
  X(MULT) X(MULTU) X(DIV) X(DIVU) X(ADD) X(ADDU) X(SUB) X(SUBU) X(AND) X(OR) X(XOR)        \
  X(NOR) X(SLT) X(SLTU) X(TGE) X(TGEU) X(TLT) X(TLTU) X(TEQ) X(TNE)                        \
  X(BLTZ) X(BGEZ) X(BLTZL) X(BGEZL) X(BLTZAL) X(BGEZAL) X(BLTZALL) X(BGEZALL)              \
  X(TGEI) X(TGEIU) X(TLTI) X(TLTIU) X(TEQI) X(TNEI) X(SYNCI)                               \
  X(J) X(JAL) X(BEQ) X(BNE) X(BLEZ) X(BGTZ) X(BEQL) X(BNEL) X(BLEZL) X(BGTZL)              \
  X(ADDI) X(ADDIU) X(SLTI) X(SLTIU) X(ANDI) X(ORI) X(XORI) X(LUI)                          \
  X(MFC0) X(MTC0) X(DI) X(EI) X(TLBR) X(TLBWI) X(TLBWR) X(TLBP) X(ERET) X(WAIT)            \
  X(MADD) X(MADDU) X(MUL) X(MSUB) X(MSUBU) X(CLZ) X(CLO)                                   \
  X(EXT) X(INS) X(WSBH) X(SEB) X(SEH)                                                      \
  X(LB) X(LH) X(LWL) X(LW) X(LBU) X(LHU) X(LWR) X(SB) X(SH) X(SWL) X(SW) X(SWR)            \
  X(CACHE) X(LL) X(SC)

namespace sim {
#define SIM_CPU_KIND_ENUM(k) K_##k,
enum Kind : unsigned { SIM_CPU_KINDS(SIM_CPU_KIND_ENUM) K_COUNT };
#undef SIM_CPU_KIND_ENUM
}  // namespace sim

// The micro-assembler: MIPS instructions encoded one word at a time into a code buffer
// by start-up generators (the TLB exception handlers, the page clear and copy routines),
// with labels and relocations for branches to points not emitted yet.
//
// A code buffer is a `u32*` naming the next free word, passed by reference (`u32**`) to
// every emitter; each emitter stores one instruction word and advances it by one word.
// Nothing here allocates or checks the capacity of a buffer: a generator checks its own
// write pointer against the end of its code space after emitting.
//
// Emitters are `uasm_i_<mnemonic>` and take the operands in assembler order:
//   immediate arithmetic (addiu, andi, ori, xori, sltiu, daddiu)  rt, rs, immediate
//   lui                                                           rt, immediate
//   loads and stores (lb lh lw ld ll lld sc scd sd sw)            rt, offset, base
//   cache, pref                                                   op or hint, offset, base
//   three-register (addu and or xor subu slt sltu daddu dsubu
//     mul lwx ldx lddir)                                          rd, rs, rt
//   variable shifts (sllv, srlv)                                  rd, rt, rs
//   immediate shifts and rotates (sll ... drotr32)                rd, rt, shift amount
//   ext, ins, dins, dinsm                                         rt, rs, position, size
//   beq, beql, bne, bbit0, bbit1                                  rs, rt or bit, byte offset
//   bltz, bgez, bltzl, bgezl                                      rs, byte offset
//   j, jal                                                        target address
//   jr, mthi, mtlo                                                rs
//   jalr, yield                                                   rd, rs
//   ldpte                                                         rs, rd
//   mfhi, mflo                                                    rd
//   divu                                                          rs, rt
//   cfc1, ctc1                                                    rt, rd
//   wsbh                                                          rd, rt
//   cfcmsa, ctcmsa                                                re, rd
//   mfc0 mtc0 dmfc0 dmtc0 mfhc0 mthc0                             rt, register, select
//   di                                                            rt
//   sync                                                          stype
//   syscall, wait                                                 code
//   eret, rfe, tlbp, tlbr, tlbwi, tlbwr                           none
// An operand out of its field's range logs the warning "Micro-assembler field overflow"
// (a branch offset that is not a multiple of 4: "Invalid micro-assembler branch target")
// and is masked to the field; encoding goes on.
//
// Branches to labels: emit the branch with a `uasm_il_` routine (offset 0 and a type-10
// relocation at the branch), then its delay slot; place the label at the target with
// `uasm_build_label`; once the routine is complete, `uasm_resolve_relocs` patches every
// branch (offset = label address - (branch address + 4)). The label and relocation
// arrays are the caller's, cleared (all zero) before each generation and always keeping
// a zero record after the last one used.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

// Register numbers for generated code.
namespace uasm_reg {
constexpr unsigned zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7;
constexpr unsigned t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15;
constexpr unsigned s0 = 16, s1 = 17, s2 = 18, s3 = 19, s4 = 20, s5 = 21, s6 = 22, s7 = 23;
constexpr unsigned t8 = 24, t9 = 25, k0 = 26, k1 = 27, gp = 28, sp = 29, fp = 30, ra = 31;
}  // namespace uasm_reg

// Relocation types: a 16-bit PC-relative branch offset, and the type the delay-slot
// query also takes for a branch.
constexpr unsigned R_MIPS_PC16 = 10;
constexpr unsigned R_MIPS_26 = 4;

// A point in a code buffer; lab 0 ends an array.
struct uasm_label {
  u32* addr;
  int lab;
};
// A branch to patch with the address of label `lab`; lab 0 ends an array.
struct uasm_reloc {
  u32* addr;
  unsigned type;
  int lab;
};
static_assert(sizeof(uasm_label) == 8 && sizeof(uasm_reloc) == 12);

// ---- emitters ----
#define UASM_RS_RT_IMM(op) void uasm_i_##op(u32** buf, unsigned a, unsigned b, int c)
#define UASM_RT_OFF_BASE(op) void uasm_i_##op(u32** buf, unsigned rt, int off, unsigned base)
#define UASM_RS_RT_UIMM(op) void uasm_i_##op(u32** buf, unsigned a, unsigned b, unsigned c)
#define UASM_R3(op) void uasm_i_##op(u32** buf, unsigned a, unsigned b, unsigned c)
#define UASM_R4(op) void uasm_i_##op(u32** buf, unsigned a, unsigned b, unsigned c, unsigned d)
#define UASM_R2(op) void uasm_i_##op(u32** buf, unsigned a, unsigned b)
#define UASM_R1(op) void uasm_i_##op(u32** buf, unsigned a)
#define UASM_R0(op) void uasm_i_##op(u32** buf)

// rt, rs, signed immediate
UASM_RS_RT_IMM(addiu);
UASM_RS_RT_IMM(daddiu);
UASM_RS_RT_IMM(sltiu);
// rt, rs, unsigned immediate
UASM_RS_RT_UIMM(andi);
UASM_RS_RT_UIMM(ori);
UASM_RS_RT_UIMM(xori);
// rt, signed immediate (the upper half: 0x8000-0xFFFF are taken as the negative halves)
void uasm_i_lui(u32** buf, unsigned rt, int imm);
// rt (or cache operation / prefetch hint), offset, base
UASM_RT_OFF_BASE(cache);
UASM_RT_OFF_BASE(pref);
UASM_RT_OFF_BASE(lb);
UASM_RT_OFF_BASE(lh);
UASM_RT_OFF_BASE(lw);
UASM_RT_OFF_BASE(ld);
UASM_RT_OFF_BASE(ll);
UASM_RT_OFF_BASE(lld);
UASM_RT_OFF_BASE(sc);
UASM_RT_OFF_BASE(scd);
UASM_RT_OFF_BASE(sd);
UASM_RT_OFF_BASE(sw);
// rd, rs, rt
UASM_R3(addu);
UASM_R3(and);
UASM_R3(daddu);
UASM_R3(dsubu);
UASM_R3(or);
UASM_R3(xor);
UASM_R3(slt);
UASM_R3(sltu);
UASM_R3(subu);
UASM_R3(mul);
UASM_R3(lwx);
UASM_R3(ldx);
UASM_R3(lddir);
// rd, rt, rs
UASM_R3(sllv);
UASM_R3(srlv);
// rd, rt, shift amount
UASM_R3(sll);
UASM_R3(srl);
UASM_R3(sra);
UASM_R3(rotr);
UASM_R3(dsll);
UASM_R3(dsll32);
UASM_R3(dsra);
UASM_R3(dsrl);
UASM_R3(dsrl32);
UASM_R3(drotr);
UASM_R3(drotr32);
// rt, rs, position, size
UASM_R4(ext);
UASM_R4(ins);
UASM_R4(dins);
UASM_R4(dinsm);
// rs, rt (bit number for bbit0/bbit1), byte offset from the delay slot
void uasm_i_beq(u32** buf, unsigned rs, unsigned rt, int off);
void uasm_i_beql(u32** buf, unsigned rs, unsigned rt, int off);
void uasm_i_bne(u32** buf, unsigned rs, unsigned rt, int off);
void uasm_i_bbit0(u32** buf, unsigned rs, unsigned bit, int off);
void uasm_i_bbit1(u32** buf, unsigned rs, unsigned bit, int off);
// rs, byte offset
void uasm_i_bltz(u32** buf, unsigned rs, int off);
void uasm_i_bgez(u32** buf, unsigned rs, int off);
void uasm_i_bltzl(u32** buf, unsigned rs, int off);
void uasm_i_bgezl(u32** buf, unsigned rs, int off);
// target address (within the 256 MB region of the delay slot)
void uasm_i_j(u32** buf, u32 target);
void uasm_i_jal(u32** buf, u32 target);
// rs
UASM_R1(jr);
UASM_R1(mthi);
UASM_R1(mtlo);
// rd, rs
UASM_R2(jalr);
UASM_R2(yield);
// rs, rd
UASM_R2(ldpte);
// rd
UASM_R1(mfhi);
UASM_R1(mflo);
// rs, rt
UASM_R2(divu);
// rt, rd
UASM_R2(cfc1);
UASM_R2(ctc1);
// rd, rt
UASM_R2(wsbh);
// re, rd
UASM_R2(cfcmsa);
UASM_R2(ctcmsa);
// rt, coprocessor 0 register, select
UASM_R3(mfc0);
UASM_R3(mtc0);
UASM_R3(dmfc0);
UASM_R3(dmtc0);
UASM_R3(mfhc0);
UASM_R3(mthc0);
// rt
UASM_R1(di);
// stype
UASM_R1(sync);
// code
UASM_R1(syscall);
UASM_R1(wait);
// no operands
UASM_R0(eret);
UASM_R0(rfe);
UASM_R0(tlbp);
UASM_R0(tlbr);
UASM_R0(tlbwi);
UASM_R0(tlbwr);

#undef UASM_RS_RT_IMM
#undef UASM_RT_OFF_BASE
#undef UASM_RS_RT_UIMM
#undef UASM_R3
#undef UASM_R4
#undef UASM_R2
#undef UASM_R1
#undef UASM_R0

// sll $0, $0, 0 and sll $0, $0, 3.
inline void uasm_i_nop(u32** buf) { uasm_i_sll(buf, 0, 0, 0); }
inline void uasm_i_ehb(u32** buf) { uasm_i_sll(buf, 0, 0, 3); }

// ---- labels and relocations ----
// Appends a label for `addr` and advances the array reference.
void uasm_build_label(uasm_label** lab, u32* addr, int lid);
// Appends a branch-offset relocation (type 10) for the branch at `addr`.
void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid);
// Patches every relocation with the address of its label (a relocation without a
// label keeps offset 0: the branch goes to its own delay slot). A type other than 10
// stops the system.
void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab);
// Adds `off` instructions to every record address in [first, end).
void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off);
void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off);
// Copies the words [first, end) to target, and moves the relocations and labels that
// lie in that range with them.
void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target);
// 1 when a branch or jump relocation sits at addr (so the next word is a delay slot).
[[nodiscard]] int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr);

// Branches to labels: a relocation at the current position, then the branch with
// offset 0.
void uasm_il_b(u32** p, uasm_reloc** r, int lid);
void uasm_il_beq(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid);
void uasm_il_beqz(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_beqzl(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_bne(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid);
void uasm_il_bnez(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_bltz(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_bgez(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_bgezl(u32** p, uasm_reloc** r, unsigned reg, int lid);
void uasm_il_bbit0(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid);
void uasm_il_bbit1(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid);

// ---- addresses ----
// The high half to pair with a sign-extended low half, and that low half.
[[nodiscard]] constexpr int uasm_rel_hi(long val) {
  return static_cast<s32>(static_cast<u32>(val) + 0x8000u) >> 16;
}
[[nodiscard]] constexpr int uasm_rel_lo(long val) {
  return static_cast<int>(static_cast<s16>(static_cast<u16>(val & 0xFFFF)));
}
// lui reg, high half; the caller folds the low half into the next load or store.
void UASM_i_LA_mostly(u32** buf, unsigned rs, long addr);
// lui reg, high half, then addiu reg, reg, low half when the low half is not zero.
void UASM_i_LA(u32** buf, unsigned rs, long addr);
// Every 32-bit address lies in the sign-extended space.
[[nodiscard]] constexpr int uasm_in_compat_space_p(long) { return 1; }

}  // namespace krevo

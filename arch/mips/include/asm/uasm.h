// The micro-assembler: MIPS instructions encoded one word at a time into a code buffer
// by start-up generators (the TLB exception handlers, the page clear and copy routines),
// with labels and relocations for branches to points not emitted yet.
//
// A code buffer is a `u32*` naming the next free word, passed by reference (`u32**`) to
// every emitter; each emitter stores one instruction word and advances it by one word.
// Nothing here allocates or checks the capacity of a buffer: a generator checks its own
// write pointer against the end of its code space after emitting.
//
// Emitters are `uasm_i_<mnemonic>` and take the operands in assembler order (each group
// below names them); uasm_i_nop and uasm_i_ehb are sll $0, $0, 0 and sll $0, $0, 3.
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
// rt, rs, signed immediate
void uasm_i_addiu(u32** buf, unsigned rt, unsigned rs, int imm);
void uasm_i_daddiu(u32** buf, unsigned rt, unsigned rs, int imm);
void uasm_i_sltiu(u32** buf, unsigned rt, unsigned rs, int imm);
// rt, rs, unsigned immediate
void uasm_i_andi(u32** buf, unsigned rt, unsigned rs, unsigned imm);
void uasm_i_ori(u32** buf, unsigned rt, unsigned rs, unsigned imm);
void uasm_i_xori(u32** buf, unsigned rt, unsigned rs, unsigned imm);
// rt, signed immediate: the upper half as uasm_rel_hi gives it (0x8000-0xFFFF are
// -32768 to -1 here)
void uasm_i_lui(u32** buf, unsigned rt, int imm);
// rt (or cache operation / prefetch hint), offset, base
void uasm_i_cache(u32** buf, unsigned op, int off, unsigned base);
void uasm_i_pref(u32** buf, unsigned hint, int off, unsigned base);
void uasm_i_lb(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_lh(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_lw(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_ld(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_ll(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_lld(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_sc(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_scd(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_sd(u32** buf, unsigned rt, int off, unsigned base);
void uasm_i_sw(u32** buf, unsigned rt, int off, unsigned base);
// rd, rs, rt
void uasm_i_addu(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_and(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_daddu(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_dsubu(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_or(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_xor(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_slt(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_sltu(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_subu(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_mul(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_lwx(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_ldx(u32** buf, unsigned rd, unsigned rs, unsigned rt);
void uasm_i_lddir(u32** buf, unsigned rd, unsigned rs, unsigned rt);
// rd, rt, rs
void uasm_i_sllv(u32** buf, unsigned rd, unsigned rt, unsigned rs);
void uasm_i_srlv(u32** buf, unsigned rd, unsigned rt, unsigned rs);
// rd, rt, shift amount
void uasm_i_sll(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_srl(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_sra(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_rotr(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_dsll(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_dsll32(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_dsra(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_dsrl(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_dsrl32(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_drotr(u32** buf, unsigned rd, unsigned rt, unsigned sa);
void uasm_i_drotr32(u32** buf, unsigned rd, unsigned rt, unsigned sa);
// rt, rs, position, size
void uasm_i_ext(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size);
void uasm_i_ins(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size);
void uasm_i_dins(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size);
void uasm_i_dinsm(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size);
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
// target address within the 256 MB region of the delay slot: bits 31-28 are the
// region's and must be zero here (callers mask them off), as bits 1-0 must
void uasm_i_j(u32** buf, u32 target);
void uasm_i_jal(u32** buf, u32 target);
// rs
void uasm_i_jr(u32** buf, unsigned rs);
void uasm_i_mthi(u32** buf, unsigned rs);
void uasm_i_mtlo(u32** buf, unsigned rs);
// rd, rs
void uasm_i_jalr(u32** buf, unsigned rd, unsigned rs);
void uasm_i_yield(u32** buf, unsigned rd, unsigned rs);
// rs, rd
void uasm_i_ldpte(u32** buf, unsigned rs, unsigned rd);
// rd
void uasm_i_mfhi(u32** buf, unsigned rd);
void uasm_i_mflo(u32** buf, unsigned rd);
// rs, rt
void uasm_i_divu(u32** buf, unsigned rs, unsigned rt);
// rt, rd
void uasm_i_cfc1(u32** buf, unsigned rt, unsigned rd);
void uasm_i_ctc1(u32** buf, unsigned rt, unsigned rd);
// rd, rt
void uasm_i_wsbh(u32** buf, unsigned rd, unsigned rt);
// re, rd
void uasm_i_cfcmsa(u32** buf, unsigned re, unsigned rd);
void uasm_i_ctcmsa(u32** buf, unsigned re, unsigned rd);
// rt, coprocessor 0 register, select
void uasm_i_mfc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
void uasm_i_mtc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
void uasm_i_dmfc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
void uasm_i_dmtc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
void uasm_i_mfhc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
void uasm_i_mthc0(u32** buf, unsigned rt, unsigned reg, unsigned sel);
// rt
void uasm_i_di(u32** buf, unsigned rt);
// stype
void uasm_i_sync(u32** buf, unsigned stype);
// code
void uasm_i_syscall(u32** buf, unsigned code);
void uasm_i_wait(u32** buf, unsigned code);
// no operands
void uasm_i_eret(u32** buf);
void uasm_i_rfe(u32** buf);
void uasm_i_tlbp(u32** buf);
void uasm_i_tlbr(u32** buf);
void uasm_i_tlbwi(u32** buf);
void uasm_i_tlbwr(u32** buf);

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

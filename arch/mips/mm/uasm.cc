// The micro-assembler: the instruction table, the encoder, the emitters, labels and
// relocations (asm/uasm.h).
#include "asm/uasm.h"

#include <initializer_list>

#include <krevo/kernel.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// Operand fields, in the order the encoder consumes operands.
enum field : u32 {
  RS = 0x001,     // 25-21
  RT = 0x002,     // 20-16
  RD = 0x004,     // 15-11
  RE = 0x008,     // 10-6
  SIMM = 0x010,   // 15-0, signed
  UIMM = 0x020,   // 15-0, unsigned
  BIMM = 0x040,   // 15-0, branch offset / 4
  JIMM = 0x080,   // 25-0, jump target / 4
  FUNC = 0x100,   // 5-0
  SET = 0x200,    // 2-0, coprocessor select
  SCIMM = 0x400,  // 25-6, syscall and wait code
  SIMM9 = 0x800,  // 15-7, signed
};
constexpr u32 kFieldOrder[] = {RS, RT, RD, RE, SIMM, UIMM, BIMM, JIMM, FUNC, SET, SCIMM, SIMM9};

// Opcode numbers of the emitters (internal; 0 ends the table).
enum opcode : u32 {
  insn_invalid,
  insn_addiu, insn_cache, insn_daddiu, insn_lb, insn_ld, insn_lh, insn_ll, insn_lld,
  insn_lw, insn_pref, insn_sc, insn_scd, insn_sd, insn_sltiu, insn_sw,
  insn_andi, insn_ori, insn_xori,
  insn_lui,
  insn_addu, insn_and, insn_daddu, insn_dsubu, insn_or, insn_xor, insn_sllv, insn_srlv,
  insn_slt, insn_sltu, insn_subu, insn_mul, insn_lwx, insn_ldx, insn_lddir,
  insn_sll, insn_srl, insn_sra, insn_rotr, insn_dsll, insn_dsll32, insn_dsra, insn_dsrl,
  insn_dsrl32, insn_drotr, insn_drotr32,
  insn_ext, insn_ins, insn_dins, insn_dinsm,
  insn_beq, insn_beql, insn_bne, insn_bbit0, insn_bbit1,
  insn_bltz, insn_bgez, insn_bltzl, insn_bgezl,
  insn_j, insn_jal,
  insn_jr, insn_mthi, insn_mtlo,
  insn_jalr, insn_yield, insn_ldpte,
  insn_mfhi, insn_mflo,
  insn_divu,
  insn_cfc1, insn_ctc1, insn_wsbh,
  insn_cfcmsa, insn_ctcmsa,
  insn_mfc0, insn_mtc0, insn_dmfc0, insn_dmtc0, insn_mfhc0, insn_mthc0,
  insn_di,
  insn_sync,
  insn_syscall, insn_wait,
  insn_eret, insn_rfe, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr,
  insn_count,
};
static_assert(insn_count - 1 == 90);

struct insn_record {
  u32 opc;
  u32 match;
  u32 fields;
};
static_assert(sizeof(insn_record) == 12);

constexpr insn_record insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},
    {insn_cache, 0xBC000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},
    {insn_lb, 0x80000000, RS | RT | SIMM},
    {insn_ld, 0xDC000000, RS | RT | SIMM},
    {insn_lh, 0x84000000, RS | RT | SIMM},
    {insn_ll, 0xC0000000, RS | RT | SIMM},
    {insn_lld, 0xD0000000, RS | RT | SIMM},
    {insn_lw, 0x8C000000, RS | RT | SIMM},
    {insn_pref, 0xCC000000, RS | RT | SIMM},
    {insn_sc, 0xE0000000, RS | RT | SIMM},
    {insn_scd, 0xF0000000, RS | RT | SIMM},
    {insn_sd, 0xFC000000, RS | RT | SIMM},
    {insn_sltiu, 0x2C000000, RS | RT | SIMM},
    {insn_sw, 0xAC000000, RS | RT | SIMM},
    {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_lui, 0x3C000000, RT | SIMM},
    {insn_addu, 0x00000021, RS | RT | RD},
    {insn_and, 0x00000024, RS | RT | RD},
    {insn_daddu, 0x0000002D, RS | RT | RD},
    {insn_dsubu, 0x0000002F, RS | RT | RD},
    {insn_or, 0x00000025, RS | RT | RD},
    {insn_xor, 0x00000026, RS | RT | RD},
    {insn_sllv, 0x00000004, RS | RT | RD},
    {insn_srlv, 0x00000006, RS | RT | RD},
    {insn_slt, 0x0000002A, RS | RT | RD},
    {insn_sltu, 0x0000002B, RS | RT | RD},
    {insn_subu, 0x00000023, RS | RT | RD},
    {insn_mul, 0x70000002, RS | RT | RD},
    {insn_lwx, 0x7C00000A, RS | RT | RD},
    {insn_ldx, 0x7C00020A, RS | RT | RD},
    {insn_lddir, 0xC8000098, RS | RT | RD},
    {insn_sll, 0x00000000, RT | RD | RE},
    {insn_srl, 0x00000002, RT | RD | RE},
    {insn_sra, 0x00000003, RT | RD | RE},
    {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_dsll, 0x00000038, RT | RD | RE},
    {insn_dsll32, 0x0000003C, RT | RD | RE},
    {insn_dsra, 0x0000003B, RT | RD | RE},
    {insn_dsrl, 0x0000003A, RT | RD | RE},
    {insn_dsrl32, 0x0000003E, RT | RD | RE},
    {insn_drotr, 0x0020003A, RT | RD | RE},
    {insn_drotr32, 0x0020003E, RT | RD | RE},
    {insn_ext, 0x7C000000, RS | RT | RD | RE},
    {insn_ins, 0x7C000004, RS | RT | RD | RE},
    {insn_dins, 0x7C000007, RS | RT | RD | RE},
    {insn_dinsm, 0x7C000005, RS | RT | RD | RE},
    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},
    {insn_bbit0, 0xC8000000, RS | RT | BIMM},
    {insn_bbit1, 0xE8000000, RS | RT | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0C000000, JIMM},
    {insn_j, 0x08000000, JIMM},  // listed twice: the first record is the one found
    {insn_jr, 0x00000008, RS},
    {insn_mthi, 0x00000011, RS},
    {insn_mtlo, 0x00000013, RS},
    {insn_jalr, 0x00000009, RS | RD},
    {insn_yield, 0x7C000009, RS | RD},
    {insn_ldpte, 0xC80000D8, RS | RD},
    {insn_mfhi, 0x00000010, RD},
    {insn_mflo, 0x00000012, RD},
    {insn_divu, 0x0000001B, RS | RT},
    {insn_cfc1, 0x44400000, RT | RD},
    {insn_ctc1, 0x44C00000, RT | RD},
    {insn_wsbh, 0x7C0000A0, RT | RD},
    {insn_cfcmsa, 0x787E0019, RD | RE},
    {insn_ctcmsa, 0x783E0019, RD | RE},
    {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_mtc0, 0x40800000, RT | RD | SET},
    {insn_dmfc0, 0x40200000, RT | RD | SET},
    {insn_dmtc0, 0x40A00000, RT | RD | SET},
    {insn_mfhc0, 0x40400000, RT | RD | SET},
    {insn_mthc0, 0x40C00000, RT | RD | SET},
    {insn_di, 0x41606000, RT},
    {insn_sync, 0x0000000F, RE},
    {insn_syscall, 0x0000000C, SCIMM},
    {insn_wait, 0x42000020, SCIMM},
    {insn_eret, 0x42000018, 0},
    {insn_rfe, 0x42000010, 0},
    {insn_tlbp, 0x42000008, 0},
    {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},
    {insn_invalid, 0, 0},
};
static_assert(sizeof(insn_table) / sizeof(insn_table[0]) == 92);

void field_overflow(const char* what) { warn_slowpath_fmt(__FILE__, __LINE__, "%s\n", what); }
constexpr const char kOverflow[] = "Micro-assembler field overflow";

// An unsigned field of `bits` bits at `shift`.
u32 ufield(u32 arg, unsigned bits, unsigned shift) {
  u32 mask = (1u << bits) - 1;
  if (arg > mask) field_overflow(kOverflow);
  return (arg & mask) << shift;
}
// A signed field of `bits` bits at `shift`.
u32 sfield(u32 arg, unsigned bits, unsigned shift) {
  s32 v = static_cast<s32>(arg);
  s32 lim = 1 << (bits - 1);
  if (v < -lim || v >= lim) field_overflow(kOverflow);
  return (arg & ((1u << bits) - 1)) << shift;
}
u32 branch_field(u32 arg) {
  s32 v = static_cast<s32>(arg);
  if (v < -0x20000 || v > 0x1FFFF) field_overflow(kOverflow);
  if (arg & 3) field_overflow("Invalid micro-assembler branch target");
  return ((arg >> 16) & 0x8000) | ((arg >> 2) & 0x7FFF);
}
u32 jump_field(u32 arg) {
  if (arg & 0xF0000003u) field_overflow(kOverflow);
  return (arg >> 2) & 0x3FFFFFF;
}

// Encodes one instruction from its operands, given in field order.
void build_insn(u32** buf, opcode opc, std::initializer_list<u32> args) {
  const insn_record* ip = insn_table;
  for (; ip->opc != insn_invalid; ip++)
    if (ip->opc == opc) break;
  if (ip->opc == insn_invalid) panic("Unsupported Micro-assembler instruction %d", static_cast<int>(opc));
  u32 op = ip->match;
  const u32* arg = args.begin();
  for (u32 f : kFieldOrder) {
    if (!(ip->fields & f)) continue;
    if (arg == args.end()) break;  // every emitter passes what its record names
    u32 a = *arg++;
    switch (f) {
      case RS: op |= ufield(a, 5, 21); break;
      case RT: op |= ufield(a, 5, 16); break;
      case RD: op |= ufield(a, 5, 11); break;
      case RE: op |= ufield(a, 5, 6); break;
      case SIMM: op |= sfield(a, 16, 0); break;
      case UIMM: op |= ufield(a, 16, 0); break;
      case BIMM: op |= branch_field(a); break;
      case JIMM: op |= jump_field(a); break;
      case FUNC: op |= ufield(a, 6, 0); break;
      case SET: op |= ufield(a, 3, 0); break;
      case SCIMM: op |= ufield(a, 20, 6); break;
      case SIMM9: op |= sfield(a, 9, 7); break;
      default: break;
    }
  }
  **buf = op;
  (*buf)++;
}

u32 s(int v) { return static_cast<u32>(v); }

}  // namespace

// rt, rs, immediate: operands rs, rt, immediate.
#define I_RT_RS_IMM(name)                                                    \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b, int c) {           \
    build_insn(buf, insn_##name, {b, a, s(c)});                            \
  }
I_RT_RS_IMM(addiu)
I_RT_RS_IMM(daddiu)
I_RT_RS_IMM(sltiu)
void uasm_i_andi(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_andi, {b, a, c}); }
void uasm_i_ori(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_ori, {b, a, c}); }
void uasm_i_xori(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_xori, {b, a, c}); }
void uasm_i_lui(u32** buf, unsigned rt, int imm) { build_insn(buf, insn_lui, {rt, s(imm)}); }
// rt, offset, base: operands rs (the base), rt, offset.
#define I_RT_OFF_BASE(name)                                                  \
  void uasm_i_##name(u32** buf, unsigned a, int b, unsigned c) {           \
    build_insn(buf, insn_##name, {c, a, s(b)});                            \
  }
I_RT_OFF_BASE(cache)
I_RT_OFF_BASE(pref)
I_RT_OFF_BASE(lb)
I_RT_OFF_BASE(lh)
I_RT_OFF_BASE(lw)
I_RT_OFF_BASE(ld)
I_RT_OFF_BASE(ll)
I_RT_OFF_BASE(lld)
I_RT_OFF_BASE(sc)
I_RT_OFF_BASE(scd)
I_RT_OFF_BASE(sd)
I_RT_OFF_BASE(sw)
#undef I_RT_RS_IMM
#undef I_RT_OFF_BASE

// rd, rs, rt
#define I_RD_RS_RT(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_##name, {b, c, a}); }
I_RD_RS_RT(addu)
I_RD_RS_RT(and)
I_RD_RS_RT(daddu)
I_RD_RS_RT(dsubu)
I_RD_RS_RT(or)
I_RD_RS_RT(xor)
I_RD_RS_RT(slt)
I_RD_RS_RT(sltu)
I_RD_RS_RT(subu)
I_RD_RS_RT(mul)
I_RD_RS_RT(lwx)
I_RD_RS_RT(ldx)
I_RD_RS_RT(lddir)
#undef I_RD_RS_RT
// rd, rt, rs
void uasm_i_sllv(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_sllv, {c, b, a}); }
void uasm_i_srlv(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_srlv, {c, b, a}); }
// rd, rt, shift amount
#define I_RD_RT_SA(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_##name, {b, a, c}); }
I_RD_RT_SA(sll)
I_RD_RT_SA(srl)
I_RD_RT_SA(sra)
I_RD_RT_SA(rotr)
I_RD_RT_SA(dsll)
I_RD_RT_SA(dsll32)
I_RD_RT_SA(dsra)
I_RD_RT_SA(dsrl)
I_RD_RT_SA(dsrl32)
I_RD_RT_SA(drotr)
I_RD_RT_SA(drotr32)
#undef I_RD_RT_SA
// rt, rs, position, size
void uasm_i_ext(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
  build_insn(buf, insn_ext, {rs, rt, size - 1, pos});
}
void uasm_i_ins(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
  build_insn(buf, insn_ins, {rs, rt, pos + size - 1, pos});
}
void uasm_i_dins(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
  build_insn(buf, insn_dins, {rs, rt, pos + size - 1, pos});
}
void uasm_i_dinsm(u32** buf, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
  build_insn(buf, insn_dinsm, {rs, rt, pos + size - 33, pos});
}
// rs, rt, offset
#define I_RS_RT_OFF(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b, int c) { build_insn(buf, insn_##name, {a, b, s(c)}); }
I_RS_RT_OFF(beq)
I_RS_RT_OFF(beql)
I_RS_RT_OFF(bne)
I_RS_RT_OFF(bbit0)
I_RS_RT_OFF(bbit1)
#undef I_RS_RT_OFF
// rs, offset
#define I_RS_OFF(name) \
  void uasm_i_##name(u32** buf, unsigned a, int b) { build_insn(buf, insn_##name, {a, s(b)}); }
I_RS_OFF(bltz)
I_RS_OFF(bgez)
I_RS_OFF(bltzl)
I_RS_OFF(bgezl)
#undef I_RS_OFF
void uasm_i_j(u32** buf, u32 target) { build_insn(buf, insn_j, {target}); }
void uasm_i_jal(u32** buf, u32 target) { build_insn(buf, insn_jal, {target}); }
// One or two operands handed over in the order given.
#define I_1(name) \
  void uasm_i_##name(u32** buf, unsigned a) { build_insn(buf, insn_##name, {a}); }
#define I_2(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b) { build_insn(buf, insn_##name, {a, b}); }
#define I_2R(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b) { build_insn(buf, insn_##name, {b, a}); }
#define I_0(name) \
  void uasm_i_##name(u32** buf) { build_insn(buf, insn_##name, {}); }
I_1(jr)
I_1(mthi)
I_1(mtlo)
I_2R(jalr)   // rd, rs
I_2R(yield)  // rd, rs
I_2(ldpte)   // rs, rd
I_1(mfhi)
I_1(mflo)
I_2(divu)    // rs, rt
I_2(cfc1)    // rt, rd
I_2(ctc1)    // rt, rd
I_2R(wsbh)   // rd, rt
I_2R(cfcmsa)  // re, rd
I_2R(ctcmsa)  // re, rd
I_1(di)
I_1(sync)
I_1(syscall)
I_1(wait)
I_0(eret)
I_0(rfe)
I_0(tlbp)
I_0(tlbr)
I_0(tlbwi)
I_0(tlbwr)
#undef I_1
#undef I_2
#undef I_2R
#undef I_0
// rt, register, select
#define I_C0(name) \
  void uasm_i_##name(u32** buf, unsigned a, unsigned b, unsigned c) { build_insn(buf, insn_##name, {a, b, c}); }
I_C0(mfc0)
I_C0(mtc0)
I_C0(dmfc0)
I_C0(dmtc0)
I_C0(mfhc0)
I_C0(mthc0)
#undef I_C0

// ---- labels and relocations ----

void uasm_build_label(uasm_label** lab, u32* addr, int lid) {
  (*lab)->addr = addr;
  (*lab)->lab = lid;
  (*lab)++;
}

void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = lid;
  (*rel)++;
}

namespace {

void resolve_one(uasm_reloc* rel, uasm_label* lab) {
  if (rel->type != R_MIPS_PC16) panic("Unsupported Micro-assembler relocation %d", static_cast<int>(rel->type));
  long laddr = static_cast<long>(reinterpret_cast<uintptr_t>(lab->addr));
  long raddr = static_cast<long>(reinterpret_cast<uintptr_t>(rel->addr));
  *rel->addr |= branch_field(static_cast<u32>(laddr - (raddr + 4)));
}

}  // namespace

void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab) {
  for (; rel->lab; rel++)
    for (uasm_label* l = lab; l->lab; l++)
      if (rel->lab == l->lab) resolve_one(rel, l);
}

void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off) {
  for (; rel->lab; rel++)
    if (rel->addr >= first && rel->addr < end) rel->addr += off;
}

void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off) {
  for (; lab->lab; lab++)
    if (lab->addr >= first && lab->addr < end) lab->addr += off;
}

void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target) {
  long off = target - first;
  memcpy(target, first, static_cast<size_t>(end - first) * sizeof(u32));
  uasm_move_relocs(rel, first, end, off);
  uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr) {
  for (; rel->lab; rel++)
    if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26)) return 1;
  return 0;
}

namespace {

// A branch-offset relocation at the current position, then the branch with offset 0.
void il(u32** p, uasm_reloc** r, int lid, opcode opc, std::initializer_list<u32> args) {
  uasm_r_mips_pc16(r, *p, lid);
  build_insn(p, opc, args);
}

}  // namespace

void uasm_il_b(u32** p, uasm_reloc** r, int lid) { il(p, r, lid, insn_beq, {0, 0, 0}); }
void uasm_il_beq(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid) { il(p, r, lid, insn_beq, {r1, r2, 0}); }
void uasm_il_beqz(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_beq, {reg, 0, 0}); }
void uasm_il_beqzl(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_beql, {reg, 0, 0}); }
void uasm_il_bne(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid) { il(p, r, lid, insn_bne, {r1, r2, 0}); }
void uasm_il_bnez(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_bne, {reg, 0, 0}); }
void uasm_il_bltz(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_bltz, {reg, 0}); }
void uasm_il_bgez(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_bgez, {reg, 0}); }
void uasm_il_bgezl(u32** p, uasm_reloc** r, unsigned reg, int lid) { il(p, r, lid, insn_bgezl, {reg, 0}); }
void uasm_il_bbit0(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid) {
  il(p, r, lid, insn_bbit0, {reg, bit, 0});
}
void uasm_il_bbit1(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid) {
  il(p, r, lid, insn_bbit1, {reg, bit, 0});
}

// ---- addresses ----

void UASM_i_LA_mostly(u32** buf, unsigned rs, long addr) { uasm_i_lui(buf, rs, uasm_rel_hi(addr)); }

void UASM_i_LA(u32** buf, unsigned rs, long addr) {
  UASM_i_LA_mostly(buf, rs, addr);
  if (uasm_rel_lo(addr)) uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

}  // namespace krevo

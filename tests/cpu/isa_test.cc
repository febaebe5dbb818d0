// The interpreter's instruction groups, one table of cases: each snippet (progs/k_isa.S)
// runs in kernel mode with a0-a2 and leaves its result in v0.
#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

constexpr std::uint32_t kBuf = 0x00180000;  // physical; 0x80180000 to the snippets

struct Case {
  const char* snippet;
  std::uint32_t a0, a1, a2, v0;
};

constexpr std::uint32_t BUF = 0x80000000u + kBuf;
constexpr std::uint32_t WORDS = BUF + 0x100;

const Case kCases[] = {
    // Arithmetic, logic, shifts, rotates, bit fields.
    {"t_addu", 0xFFFFFFFF, 2, 0, 1},
    {"t_subu", 1, 2, 0, 0xFFFFFFFF},
    {"t_add", 5, 7, 0, 12},
    {"t_sub", 5, 7, 0, 0xFFFFFFFE},
    {"t_and", 0xF0F0, 0xFF00, 0, 0xF000},
    {"t_or", 0xF0F0, 0xFF00, 0, 0xFFF0},
    {"t_xor", 0xF0F0, 0xFF00, 0, 0x0FF0},
    {"t_nor", 0xF0F0, 0xFF00, 0, 0xFFFF000F},
    {"t_slt", 0xFFFFFFFF, 1, 0, 1},
    {"t_sltu", 0xFFFFFFFF, 1, 0, 0},
    {"t_mul", 0x10001, 0x10001, 0, 0x00020001},
    {"t_sllv", 1, 33, 0, 2},
    {"t_srlv", 0x80000000, 4, 0, 0x08000000},
    {"t_srav", 0x80000000, 4, 0, 0xF8000000},
    {"t_rotrv", 0x12345678, 8, 0, 0x78123456},
    {"t_sll7", 0x01000001, 0, 0, 0x80000080},
    {"t_srl7", 0x80000000, 0, 0, 0x01000000},
    {"t_sra7", 0x80000000, 0, 0, 0xFF000000},
    {"t_rotr7", 0x00000081, 0, 0, 0x02000001},
    {"t_movz", 5, 0, 9, 5},
    {"t_movz", 5, 1, 9, 9},
    {"t_movn", 5, 0, 9, 9},
    {"t_movn", 5, 1, 9, 5},
    {"t_clz", 0x00010000, 0, 0, 15},
    {"t_clz", 0, 0, 0, 32},
    {"t_clo", 0xFFF00000, 0, 0, 12},
    {"t_clo", 0xFFFFFFFF, 0, 0, 32},
    {"t_seb", 0x80, 0, 0, 0xFFFFFF80},
    {"t_seb", 0x17F, 0, 0, 0x7F},
    {"t_seh", 0x8000, 0, 0, 0xFFFF8000},
    {"t_wsbh", 0x11223344, 0, 0, 0x22114433},
    {"t_ext", 0x12345678, 0, 0, 0x0B3},
    {"t_ext32", 0xDEADBEEF, 0, 0, 0xDEADBEEF},
    {"t_ins", 0xABC, 0xFFFFFFFF, 0, 0xFFFFABCF},
    {"t_addiu", 1, 0, 0, 0xFFFFFFFE},
    {"t_addi", 1, 0, 0, 0x8000},
    {"t_slti", 0xFFFFFFF0, 0, 0, 1},
    {"t_slti", 0, 0, 0, 0},
    {"t_sltiu", 0xFFFFFFFA, 0, 0, 1},
    {"t_sltiu", 0xFFFFFFFC, 0, 0, 0},
    {"t_andi", 0xFFFFFFFF, 0, 0, 0xF0F0},
    {"t_ori", 0x0F000000, 0, 0, 0x0F00F0F0},
    {"t_xori", 0xFFFF, 0, 0, 0x0F0F},
    {"t_lui", 0, 0, 0, 0x81230000},
    {"t_r0", 1, 2, BUF, 0},
    // HI and LO.
    {"t_mult_lo", 0xFFFFFFFF, 2, 0, 0xFFFFFFFE},
    {"t_mult_hi", 0xFFFFFFFF, 2, 0, 0xFFFFFFFF},
    {"t_multu_lo", 0xFFFFFFFF, 2, 0, 0xFFFFFFFE},
    {"t_multu_hi", 0xFFFFFFFF, 2, 0, 1},
    {"t_div_lo", 0xFFFFFFF9, 2, 0, 0xFFFFFFFD},
    {"t_div_hi", 0xFFFFFFF9, 2, 0, 0xFFFFFFFF},
    {"t_div_lo", 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
    {"t_div_hi", 0x80000000, 0xFFFFFFFF, 0, 0},
    {"t_divu_lo", 0xFFFFFFF9, 2, 0, 0x7FFFFFFC},
    {"t_divu_hi", 0xFFFFFFF9, 2, 0, 1},
    {"t_madd_lo", 0xFFFFFFFF, 2, 1, 0xFFFFFFFF},
    {"t_madd_hi", 0xFFFFFFFF, 2, 1, 0},
    {"t_maddu_hi", 0xFFFFFFFF, 2, 1, 2},
    {"t_msub_lo", 0xFFFFFFFF, 2, 1, 3},
    {"t_msub_hi", 0xFFFFFFFF, 2, 1, 1},
    {"t_msubu_hi", 0xFFFFFFFF, 2, 1, 0xFFFFFFFF},
    // Loads and stores; the buffer holds bytes 0x80, 0x81, ...
    {"t_lb", 0, 0, BUF, 0xFFFFFF80},
    {"t_lbu", 0, 0, BUF, 0x80},
    {"t_lh", 2, 0, BUF, 0xFFFF8382},
    {"t_lhu", 2, 0, BUF, 0x8382},
    {"t_lw", 4, 0, BUF, 0x87868584},
    {"t_ulw", 1, 0, BUF, 0x84838281},
    {"t_ulw", 3, 0, BUF, 0x86858483},
    {"t_lwl", 1, 0x11223344, BUF, 0x81803344},
    {"t_lwl", 3, 0x11223344, BUF, 0x83828180},
    {"t_lwr", 1, 0x11223344, BUF, 0x11838281},
    {"t_lwr", 0, 0x11223344, BUF, 0x83828180},
    {"t_swl", 1, 0xAABBCCDD, BUF, 0x8382AABB},
    {"t_swl", 0, 0xAABBCCDD, BUF, 0x838281AA},
    {"t_swr", 1, 0xAABBCCDD, BUF, 0xBBCCDD80},
    {"t_swr", 3, 0xAABBCCDD, BUF, 0xDD828180},
    {"t_usw", 0, 0xAABBCCDD, BUF, 0xAABBCCDD},
    {"t_usw", 2, 0xAABBCCDD, BUF, 0xCCDD8180},
    {"t_sb", 2, 0x55, BUF, 0x83558180},
    {"t_sh", 2, 0x1234, BUF, 0x12348180},
    {"t_sum", 0, 4, WORDS, 10},
    // Branches: 1 taken, 11 not taken, 10 not taken with the likely slot skipped.
    {"t_beq", 1, 1, 0, 1},
    {"t_beq", 1, 2, 0, 11},
    {"t_bne", 1, 2, 0, 1},
    {"t_bne", 1, 1, 0, 11},
    {"t_blez", 0, 0, 0, 1},
    {"t_blez", 0x80000000, 0, 0, 1},
    {"t_blez", 1, 0, 0, 11},
    {"t_bgtz", 1, 0, 0, 1},
    {"t_bgtz", 0, 0, 0, 11},
    {"t_bltz", 0xFFFFFFFF, 0, 0, 1},
    {"t_bltz", 0, 0, 0, 11},
    {"t_bgez", 0, 0, 0, 1},
    {"t_bgez", 0xFFFFFFFF, 0, 0, 11},
    {"t_beql", 1, 1, 0, 1},
    {"t_beql", 1, 2, 0, 10},
    {"t_bnel", 1, 2, 0, 1},
    {"t_bnel", 1, 1, 0, 10},
    {"t_blezl", 0, 0, 0, 1},
    {"t_blezl", 5, 0, 0, 10},
    {"t_bgtzl", 5, 0, 0, 1},
    {"t_bgtzl", 0, 0, 0, 10},
    {"t_bltzl", 0xFFFFFFFF, 0, 0, 1},
    {"t_bltzl", 0, 0, 0, 10},
    {"t_bgezl", 0, 0, 0, 1},
    {"t_bgezl", 0xFFFFFFFF, 0, 0, 10},
    // Linking forms add 100 when ra points past the delay slot (also when not taken).
    {"t_bltzal", 0xFFFFFFFF, 0, 0, 101},
    {"t_bltzal", 0, 0, 0, 111},
    {"t_bgezal", 0, 0, 0, 101},
    {"t_bgezal", 0xFFFFFFFF, 0, 0, 111},
    {"t_bltzall", 0xFFFFFFFF, 0, 0, 101},
    {"t_bltzall", 0, 0, 0, 110},
    {"t_bgezall", 0, 0, 0, 101},
    {"t_bgezall", 0xFFFFFFFF, 0, 0, 110},
    {"t_jal", 0, 0, 0, 101},
    {"t_jalr", 0, 0, 0, 101},
    {"t_jr_slot", 0, 0, 0, 1},
    {"t_slot_order", 3, 3, 0, 0},
    {"t_slot_order", 3, 4, 0, 10},
    {"t_page_slot", 0, 0, 0, 1},
};

class Isa : public CpuTest {};

TEST_F(Isa, EveryGroupAgainstItsTable) {
  run([&] {
    ElfImage img = load("k_isa");
    traps().clear();
    hw_bind_gate(0x80000000u, stop_gate);
    hw_bind_gate(0x80000180u, stop_gate);
    for (const Case& k : kCases) {
      auto* b = static_cast<std::uint8_t*>(phys(kBuf));
      for (int i = 0; i < 64; i++) b[i] = static_cast<std::uint8_t>(0x80 + i);
      for (std::uint32_t i = 0; i < 4; i++) word(kBuf + 0x100 + 4 * i) = i + 1;
      std::uint32_t v0 = hw_call_mips(img.sym(k.snippet), k.a0, k.a1, k.a2, 0);
      EXPECT_EQ(v0, k.v0) << k.snippet << " a0=" << std::hex << k.a0 << " a1=" << k.a1;
      if (!traps().empty()) {
        ADD_FAILURE() << k.snippet << ": exception " << traps()[0].code << " at " << std::hex << traps()[0].epc;
        traps().clear();
      }
    }
  });
}

TEST_F(Isa, CallsPreserveTheInterpretedState) {
  run([&] {
    ElfImage img = load("k_isa");
    hw_regs* r = hw_get_regs();
    r->gpr[16] = 0x1234;
    r->gpr[29] = 0x80170000;
    r->pc = 0x00400000;
    EXPECT_EQ(hw_call_mips(img.sym("t_addu"), 40, 2, 0, 0), 42u);
    EXPECT_EQ(r->gpr[16], 0x1234u);
    EXPECT_EQ(r->pc, 0x00400000u);
    EXPECT_EQ(r->gpr[29], 0x80170000u);
  });
}

}  // namespace
}  // namespace cputest

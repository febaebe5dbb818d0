// The micro-assembler against llvm-mc: every emitter, one table per operand form, the
// field-overflow reports, branches to labels, and the label and relocation routines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include "asm/uasm.h"
#include "uasm/uasm_ref.h"

using namespace krevo;

namespace {

enum Cfg { m32, m64, dsp, mt, msa, octeon, kCfgs };

struct Words {
  const u32* w;
  unsigned n;
};
const Words ref[kCfgs] = {
    {uasm_ref::uasm_m32, KREVO_BYTES_uasm_m32 / 4},    {uasm_ref::uasm_m64, KREVO_BYTES_uasm_m64 / 4},
    {uasm_ref::uasm_dsp, KREVO_BYTES_uasm_dsp / 4},    {uasm_ref::uasm_mt, KREVO_BYTES_uasm_mt / 4},
    {uasm_ref::uasm_msa, KREVO_BYTES_uasm_msa / 4},    {uasm_ref::uasm_octeon, KREVO_BYTES_uasm_octeon / 4},
};

struct Row {
  const char* form;
  Cfg cfg;
  const char* text;
  int warn;  // 0 none, 1 field overflow, 2 invalid branch target
  void (*emit)(u32** p);
};

#define UASM_CASE(form, cfg, text, warn, call) {#form, cfg, text, warn, [](u32** p) { call; }},
const Row rows[] = {
#include "cases.inc"
};
#undef UASM_CASE

unsigned words_of(const Row& r) {
  unsigned n = 1;
  for (const char* s = r.text; (s = std::strstr(s, " | ")); s += 3) n++;
  return n;
}

// Where each row's words start in its configuration's assembled words.
std::vector<unsigned> row_offsets() {
  std::vector<unsigned> at;
  unsigned next[kCfgs] = {};
  for (const Row& r : rows) {
    at.push_back(next[r.cfg]);
    next[r.cfg] += words_of(r);
  }
  return at;
}

const char* const kWarnText[] = {nullptr, "Micro-assembler field overflow\n",
                                 "Invalid micro-assembler branch target\n"};

TEST(UasmReference, EveryRowHasItsAssembledWords) {
  unsigned next[kCfgs] = {};
  for (const Row& r : rows) next[r.cfg] += words_of(r);
  for (unsigned c = 0; c < kCfgs; c++) EXPECT_EQ(next[c], ref[c].n) << "configuration " << c;
}

class UasmForm : public testing::TestWithParam<const char*> {};

TEST_P(UasmForm, EncodesAsTheAssembler) {
  const std::string form = GetParam();
  const std::vector<unsigned> at = row_offsets();
  unsigned seen = 0;
  krevo_test::KernelEnv env;
  env.run([&] {
    LogCapture log;
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
      const Row& r = rows[i];
      if (form != r.form) continue;
      seen++;
      SCOPED_TRACE(r.text);
      u32 buf[4] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
      u32* p = buf;
      log.clear();
      r.emit(&p);
      const unsigned n = words_of(r);
      ASSERT_EQ(p, buf + n);
      ASSERT_LE(at[i] + n, ref[r.cfg].n);
      for (unsigned k = 0; k < n; k++) {
        char want[16], got[16];
        std::snprintf(want, sizeof want, "%08x", ref[r.cfg].w[at[i] + k]);
        std::snprintf(got, sizeof got, "%08x", buf[k]);
        EXPECT_STREQ(got, want) << "word " << k;
      }
      EXPECT_EQ(buf[n], 0xDEADBEEFu);
      if (r.warn) {
        EXPECT_NE(log.text().find(kWarnText[r.warn]), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("WARNING: CPU: "), std::string::npos);
      } else {
        EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
      }
    }
  });
  EXPECT_GT(seen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, UasmForm,
                         testing::Values("imm", "mem", "reg3", "shift", "bitfield", "branch", "jump",
                                         "regs", "cop0", "misc", "overflow", "address"));

// Emitters llvm-mc does not assemble for these processors (vendor and other extensions,
// R3000's rfe, a wait code, the high-half moves): the base words with the fields placed.
KERNEL_TEST(UasmVendor, BaseWordsWithTheirFields) {
  struct Case {
    const char* name;
    void (*emit)(u32** p);
    u32 want;
  } cases[] = {
      {"lddir", [](u32** p) { uasm_i_lddir(p, 2, 3, 4); }, 0xC8000098u | 3u << 21 | 4u << 16 | 2u << 11},
      {"ldpte", [](u32** p) { uasm_i_ldpte(p, 5, 7); }, 0xC80000D8u | 5u << 21 | 7u << 11},
      {"ldx", [](u32** p) { uasm_i_ldx(p, 2, 3, 4); }, 0x7C00020Au | 3u << 21 | 4u << 16 | 2u << 11},
      {"rfe", [](u32** p) { uasm_i_rfe(p); }, 0x42000010u},
      {"wait 5", [](u32** p) { uasm_i_wait(p, 5); }, 0x42000020u | 5u << 6},
      {"wait 0xfffff", [](u32** p) { uasm_i_wait(p, 0xFFFFF); }, 0x42000020u | 0xFFFFFu << 6},
      {"mfhc0", [](u32** p) { uasm_i_mfhc0(p, 2, 2, 1); }, 0x40400000u | 2u << 16 | 2u << 11 | 1u},
      {"mthc0", [](u32** p) { uasm_i_mthc0(p, 26, 3, 0); }, 0x40C00000u | 26u << 16 | 3u << 11},
  };
  for (const Case& c : cases) {
    u32 buf[2] = {0, 0};
    u32* p = buf;
    c.emit(&p);
    EXPECT_EQ(p, buf + 1) << c.name;
    EXPECT_EQ(buf[0], c.want) << c.name;
  }
}

// The label listing, emitted through the branch-to-label routines.
KERNEL_TEST(UasmLabels, BranchesResolveAsTheAssembler) {
  using namespace uasm_reg;
  enum { l_back = 1, l_fwd };
  u32 buf[40] = {};
  uasm_label labels[4] = {};
  uasm_reloc relocs[16] = {};
  u32* p = buf;
  uasm_label* l = labels;
  uasm_reloc* r = relocs;
  uasm_i_addiu(&p, a0, a0, 1);
  uasm_build_label(&l, p, l_back);
  uasm_i_lw(&p, v0, 0, a0);
  uasm_il_bnez(&p, &r, v0, l_fwd);
  uasm_i_nop(&p);
  uasm_il_beq(&p, &r, a0, a1, l_back);
  uasm_i_addiu(&p, a0, a0, 4);
  uasm_il_b(&p, &r, l_back);
  uasm_i_nop(&p);
  uasm_il_beqz(&p, &r, t0, l_fwd);
  uasm_i_nop(&p);
  uasm_il_beqzl(&p, &r, v1, l_fwd);
  uasm_i_nop(&p);
  uasm_il_bltz(&p, &r, v1, l_back);
  uasm_i_nop(&p);
  uasm_il_bgez(&p, &r, v1, l_fwd);
  uasm_i_nop(&p);
  uasm_il_bgezl(&p, &r, v1, l_back);
  uasm_i_nop(&p);
  uasm_il_bne(&p, &r, a2, a3, l_fwd);
  uasm_i_nop(&p);
  uasm_il_bbit0(&p, &r, v0, 3, l_back);
  uasm_i_nop(&p);
  uasm_il_bbit1(&p, &r, k0, 31, l_fwd);
  uasm_i_nop(&p);
  uasm_build_label(&l, p, l_fwd);
  uasm_i_jr(&p, ra);
  uasm_i_nop(&p);
  uasm_resolve_relocs(relocs, labels);
  ASSERT_EQ(static_cast<unsigned>(p - buf), KREVO_BYTES_uasm_labels / 4);
  for (unsigned i = 0; i < KREVO_BYTES_uasm_labels / 4; i++)
    EXPECT_EQ(buf[i], uasm_ref::uasm_labels[i]) << "word " << i;
  // Every branch is followed by its delay slot; nothing else is.
  for (u32* w = buf; w < p; w++) {
    bool branch = false;
    for (uasm_reloc* x = relocs; x->lab; x++) branch |= x->addr == w;
    EXPECT_EQ(uasm_insn_has_bdelay(relocs, w), branch ? 1 : 0) << "word " << (w - buf);
  }
}

KERNEL_TEST(UasmLabels, RelocationEdgeCases) {
  using namespace uasm_reg;
  u32 buf[8] = {};
  uasm_label labels[4] = {};
  uasm_reloc relocs[4] = {};
  uasm_label* l = labels;
  uasm_reloc* r = relocs;
  u32* p = buf;
  // A backward branch of -8 bytes: offset field 0xFFFE.
  uasm_build_label(&l, p, 1);
  uasm_i_nop(&p);
  uasm_il_bne(&p, &r, a0, a2, 1);
  uasm_i_nop(&p);
  // A label nobody placed: the branch keeps offset 0 (it reaches its own delay slot).
  uasm_il_bnez(&p, &r, t0, 9);
  uasm_i_nop(&p);
  uasm_resolve_relocs(relocs, labels);
  EXPECT_EQ(buf[1] & 0xFFFF, 0xFFFEu);
  EXPECT_EQ(buf[3] & 0xFFFF, 0u);
  // The delay-slot query takes the jump type as well.
  uasm_reloc jump[2] = {{buf + 5, R_MIPS_26, 3}, {}};
  EXPECT_EQ(uasm_insn_has_bdelay(jump, buf + 5), 1);
  EXPECT_EQ(uasm_insn_has_bdelay(jump, buf + 6), 0);
}

KERNEL_TEST(UasmLabels, CopyHandlerMovesOnlyWhatLiesInTheRange) {
  u32 src[8], dst[8] = {};
  for (unsigned i = 0; i < 8; i++) src[i] = 0x1000 + i;
  uasm_label labels[4] = {{src + 1, 1}, {src + 6, 2}, {src + 2, 3}, {}};
  uasm_reloc relocs[3] = {{src + 3, R_MIPS_PC16, 2}, {src + 7, R_MIPS_PC16, 1}, {}};
  uasm_copy_handler(relocs, labels, src + 1, src + 4, dst);
  EXPECT_EQ(dst[0], 0x1001u);
  EXPECT_EQ(dst[2], 0x1003u);
  EXPECT_EQ(dst[3], 0u);  // only [first, end) is copied
  EXPECT_EQ(labels[0].addr, dst + 0);
  EXPECT_EQ(labels[1].addr, src + 6);  // outside the range: untouched
  EXPECT_EQ(labels[2].addr, dst + 1);
  EXPECT_EQ(relocs[0].addr, dst + 2);
  EXPECT_EQ(relocs[1].addr, src + 7);
  // Moving by a count of instructions.
  uasm_move_labels(labels, src + 6, src + 7, -2);
  uasm_move_relocs(relocs, src + 7, src + 8, 1);
  EXPECT_EQ(labels[1].addr, src + 4);
  EXPECT_EQ(relocs[1].addr, src + 8);
}

KERNEL_TEST(UasmLabels, AddressHalves) {
  EXPECT_EQ(uasm_rel_hi(0x12348000), 0x1235);
  EXPECT_EQ(uasm_rel_lo(0x12348000), -32768);
  EXPECT_EQ(uasm_rel_hi(0x7FFF8000), -32768);
  EXPECT_EQ(uasm_rel_lo(0x1234), 0x1234);
  EXPECT_EQ(uasm_in_compat_space_p(0x80000000), 1);
}

TEST(UasmDeathTest, UnsupportedRelocationStops) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          kernel_log_to_stderr();
          u32 buf[2] = {};
          uasm_label labels[2] = {{buf, 1}, {}};
          uasm_reloc relocs[2] = {{buf, R_MIPS_26, 1}, {}};
          uasm_resolve_relocs(relocs, labels);
        });
      },
      [](int) { return true; }, "Unsupported Micro-assembler relocation 4");
}

}  // namespace

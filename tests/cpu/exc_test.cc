// Exception entry from interpreted kernel code (Cause.ExcCode, CE and BD, EPC,
// BadVAddr), native gates inside MIPS code, LL/SC against eret and the other thread's
// stores, and code changed while it runs or between runs.
#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

constexpr std::uint32_t kBuf = 0x00180000, BUF = 0x80180000u;
constexpr int kNone = -1;

struct ExcCase {
  const char* snippet;
  std::uint32_t a0, a1, a2;
  int code;        // kNone: returns without an exception
  unsigned ce;
  bool bd;
  int epc_off;     // EPC = snippet + epc_off (or the fetch address for misaligned fetches)
  std::uint32_t badvaddr;  // 0: not checked
};

const ExcCase kExc[] = {
    {"e_add", 0x7FFFFFFF, 1, 0, EXC_OV, 0, false, 0, 0},
    {"e_add", 0x7FFFFFFF, 0xFFFFFFFF, 0, kNone, 0, false, 0, 0},
    {"e_addi", 0x7FFFFFFF, 0, 0, EXC_OV, 0, false, 0, 0},
    {"e_sub", 0x80000000, 1, 0, EXC_OV, 0, false, 0, 0},
    {"e_teq", 3, 3, 0, EXC_TR, 0, false, 0, 0},
    {"e_teq", 3, 4, 0, kNone, 0, false, 0, 0},
    {"e_tne", 3, 4, 0, EXC_TR, 0, false, 0, 0},
    {"e_tge", 0xFFFFFFFF, 5, 0, kNone, 0, false, 0, 0},
    {"e_tge", 5, 5, 0, EXC_TR, 0, false, 0, 0},
    {"e_tltu", 1, 2, 0, EXC_TR, 0, false, 0, 0},
    {"e_tltu", 0xFFFFFFFF, 2, 0, kNone, 0, false, 0, 0},
    {"e_tgei", 5, 0, 0, EXC_TR, 0, false, 0, 0},
    {"e_teqi", 5, 0, 0, EXC_TR, 0, false, 0, 0},
    {"e_teqi", 6, 0, 0, kNone, 0, false, 0, 0},
    {"e_break", 0, 0, 0, EXC_BP, 0, false, 0, 0},
    {"e_syscall", 0, 0, 0, EXC_SYS, 0, false, 0, 0},
    {"e_daddu", 0, 0, 0, EXC_RI, 0, false, 0, 0},
    {"e_rdhwr", 0, 0, 0, EXC_RI, 0, false, 0, 0},
    {"e_mtc1", 0, 0, 0, EXC_CPU, 1, false, 0, 0},
    {"e_lwc1", 0, 0, 0, EXC_CPU, 1, false, 0, 0},
    {"e_movf", 0, 0, 0, EXC_CPU, 1, false, 0, 0},
    {"e_cop2", 0, 0, 0, EXC_CPU, 2, false, 0, 0},
    {"e_lw_odd", BUF, 0, 0, EXC_ADEL, 0, false, 0, BUF + 1},
    {"e_sh_odd", 0, 0, BUF, EXC_ADES, 0, false, 0, BUF + 1},
    {"e_lw_bus", 0x8C000000, 0, 0, EXC_DBE, 0, false, 0, 0},
    {"e_slot_taken", 0, 0, BUF, EXC_ADEL, 0, true, 0, BUF + 2},
    {"e_slot_untaken", 0, 0, BUF, EXC_ADEL, 0, true, 0, BUF + 2},
    {"e_slot_jr", 0, 0, 0, EXC_BP, 0, true, 4, 0},
    {"e_jr_odd", 0x80100002, 0, 0, EXC_ADEL, 0, false, kNone, 0x80100002},
};

class Exc : public CpuTest {
 protected:
  void SetUp() override {
    traps().clear();
    run([&] {
      img_ = load("k_exc");
      hw_mtc0(C0_PRID, 1, 0x80000000u);
      hw_bind_gate(0x80000000u, stop_gate);
      hw_bind_gate(0x80000180u, stop_gate);
    });
  }
  ElfImage img_;
};

TEST_F(Exc, EntryRecordsCauseEpcAndBadVAddr) {
  run([&] {
    for (const ExcCase& k : kExc) {
      traps().clear();
      std::uint32_t at = img_.sym(k.snippet);
      hw_call_mips(at, k.a0, k.a1, k.a2, 0);
      std::string what = std::string(k.snippet);
      if (k.code == kNone) {
        EXPECT_TRUE(traps().empty()) << what;
        continue;
      }
      ASSERT_EQ(traps().size(), 1u) << what;
      const Trap& t = traps()[0];
      EXPECT_EQ(t.code, unsigned(k.code)) << what;
      EXPECT_EQ((t.cause >> 28) & 3, k.ce) << what;
      EXPECT_EQ((t.cause & ca::BD) != 0, k.bd) << what;
      EXPECT_EQ(t.epc, k.epc_off == kNone ? k.a0 : at + k.epc_off) << what;
      if (k.badvaddr) {
        EXPECT_EQ(t.badvaddr, k.badvaddr) << what;
      }
      EXPECT_TRUE(t.status & st::EXL) << what;
    }
  });
}

std::uint32_t g_gate_a0;
void doubling_gate(std::uint32_t) {
  hw_regs* r = hw_get_regs();
  g_gate_a0 = r->gpr[4];
  r->gpr[2] = r->gpr[4] * 2;
  r->pc = r->gpr[31];
}

TEST_F(Exc, NativeGateRunsWithTheInterpretedState) {
  run([&] {
    hw_bind_gate(0x80000f00u, doubling_gate);
    // The jal's delay slot runs before the gate: a0 = 11 there.
    EXPECT_EQ(hw_call_mips(img_.sym("g_call"), 10, 0, 0, 0), 27u);
    EXPECT_EQ(g_gate_a0, 11u);
    EXPECT_TRUE(traps().empty());
  });
}

enum class Between { kNothing, kOtherThreadSameWord, kOtherThreadOtherWord };
Between g_between;
Board* g_board;

void between_gate(std::uint32_t) {
  if (g_between != Between::kNothing) {
    // The other hardware thread stores (the same value) while this one holds the link.
    Cpu* me = current_cpu();
    set_current_cpu(&g_board->cpu(1));
    std::uint32_t target = g_between == Between::kOtherThreadSameWord ? BUF : BUF + 8;
    std::uint32_t v = *static_cast<std::uint32_t*>(g_board->ram_ptr(target - 0x80000000u));
    std::uint32_t fixup;
    EXPECT_TRUE(hw_mapped_access(target, &v, 4, true, 0xE0000000u, &fixup));
    set_current_cpu(me);
  }
  hw_regs* r = hw_get_regs();
  r->pc = r->gpr[31];
}

void skip_gate(std::uint32_t) {
  traps().push_back(current_trap());
  hw_mtc0(C0_EPC, 0, hw_mfc0(C0_EPC, 0) + 4);
  hw_eret();
}

TEST_F(Exc, LoadLinkedIsBrokenByTheOtherThreadsStoreAndByEret) {
  g_board = &board();
  run([&] {
    hw_bind_gate(0x80000f00u, between_gate);
    struct {
      Between between;
      std::uint32_t ok;
    } cases[] = {{Between::kNothing, 1}, {Between::kOtherThreadSameWord, 0},
                 {Between::kOtherThreadOtherWord, 1}};
    for (auto& k : cases) {
      g_between = k.between;
      word(kBuf) = 41;
      EXPECT_EQ(hw_call_mips(img_.sym("g_llsc"), 0, 0, BUF, 0), k.ok);
      EXPECT_EQ(word(kBuf), k.ok ? 42u : 41u);
    }
    // An exception and its eret between ll and sc: the sc fails.
    hw_bind_gate(0x80000180u, skip_gate);
    word(kBuf) = 41;
    EXPECT_EQ(hw_call_mips(img_.sym("g_llsc_eret"), 0, 0, BUF, 0), 0u);
    EXPECT_EQ(word(kBuf), 41u);
    ASSERT_EQ(traps().size(), 1u);
    EXPECT_EQ(traps()[0].code, unsigned(EXC_SYS));
  });
}

TEST_F(Exc, CodeStoresAndNativeRewritesAreSeen) {
  run([&] {
    // Interpreted stores into the word about to run.
    EXPECT_EQ(hw_call_mips(img_.sym("g_selfmod"), 0x24420007u, 0, 0, 0), 7u);  // addiu v0, v0, 7
    EXPECT_EQ(hw_call_mips(img_.sym("g_selfmod"), 0x24420009u, 0, 0, 0), 9u);
    // Native rewrites announced by hw_icache_invalidate or the cache instruction.
    std::uint32_t at = img_.sym("g_patch");
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 1u);
    word(at - 0x80000000u) = 0x24020005u;  // li v0, 5
    hw_icache_invalidate(at, 4);
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 5u);
    word(at - 0x80000000u) = 0x24020006u;
    hw_cache(0x10, at);  // Hit_Invalidate_I
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 6u);
    word(at - 0x80000000u) = 0x24020007u;
    hw_cache(0x00, 0x80000000u);  // Index_Invalidate_I
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 7u);
    EXPECT_TRUE(traps().empty());
  });
}

}  // namespace
}  // namespace cputest

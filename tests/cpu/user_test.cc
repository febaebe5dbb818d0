// User mode: what the core refuses there, read and execute inhibit, LL/SC across a
// system call, interrupts taken between interpreted instructions, and whole C
// computations checked against the same code built for the host.
#include "cpu_test.h"

extern "C" {
extern unsigned native_results[64];
unsigned native_prog_main(void);
}

namespace cputest {
namespace {

using namespace sim;

class User : public CpuTest {
 protected:
  void SetUp() override {
    run([&] {
      img_ = load("u_user");
      map_users_1to1();
      hw_mtc0(C0_PRID, 1, 0x80000000u);
      hw_bind_gate(0x80000000u, stop_gate);
    });
  }
  ElfImage img_;
};

TEST_F(User, PrivilegedAndAbsentInstructionsTrap) {
  struct {
    const char* entry;
    std::uint32_t a0;
    unsigned code, ce;
    std::uint32_t badvaddr;
  } cases[] = {
      {"u_mfc0", 0, EXC_CPU, 0, 0},   {"u_cache", 0, EXC_CPU, 0, 0},
      {"u_eret", 0, EXC_CPU, 0, 0},   {"u_wait", 0, EXC_CPU, 0, 0},
      {"u_tlbwi", 0, EXC_CPU, 0, 0},  {"u_di", 0, EXC_CPU, 0, 0},
      {"u_cop1", 0, EXC_CPU, 1, 0},   {"u_rdhwr", 0, EXC_RI, 0, 0},
      {"u_kseg", 0x80001000u, EXC_ADEL, 0, 0x80001000u},
  };
  run([&] {
    for (auto& k : cases) {
      UserRun r = run_user(img_.sym(k.entry), k.a0);
      ASSERT_EQ(r.traps.size(), 1u) << k.entry;
      EXPECT_FALSE(r.exited);
      EXPECT_EQ(r.traps[0].code, k.code) << k.entry;
      EXPECT_EQ((r.traps[0].cause >> 28) & 3, k.ce) << k.entry;
      EXPECT_EQ(r.traps[0].epc, img_.sym(k.entry)) << k.entry;
      EXPECT_EQ(r.traps[0].status & st::UM, st::UM) << k.entry;  // the mode is kept
      if (k.badvaddr) {
        EXPECT_EQ(r.traps[0].badvaddr, k.badvaddr);
      }
    }
    // A jump into the kernel segment faults at the fetch.
    UserRun r = run_user(img_.sym("u_jump"), 0x80000400u);
    ASSERT_EQ(r.traps.size(), 1u);
    EXPECT_EQ(r.traps[0].code, unsigned(EXC_ADEL));
    EXPECT_EQ(r.traps[0].epc, 0x80000400u);
    EXPECT_EQ(r.traps[0].badvaddr, 0x80000400u);
  });
}

TEST_F(User, ReadAndExecuteInhibit) {
  run([&] {
    // 0x02000000: readable-inhibited page (code that exits with 77); 0x02001000: an
    // execute-inhibited page holding the word 0x1234.
    const std::uint32_t code[] = {0x2404004D /* li a0, 77 */, 0x24020FA1 /* li v0, 4001 */,
                                  0x0000000C /* syscall */};
    std::memcpy(phys(0x00600000), code, sizeof code);
    word(0x00601000) = 0x1234;
    hw_mtc0(C0_PAGEMASK, 1, pg::RIE | pg::XIE);
    hw_mtc0(C0_PAGEMASK, 0, 0);
    hw_mtc0(C0_ENTRYHI, 0, 0x02000000u);
    hw_mtc0(C0_ENTRYLO0, 0, (1u << 31) | ((0x00600000u >> 12) << 6) | 0x1F);
    hw_mtc0(C0_ENTRYLO1, 0, (1u << 30) | ((0x00601000u >> 12) << 6) | 0x1F);
    hw_mtc0(C0_INDEX, 0, 1);
    hw_tlbwi();
    hw_mtc0(C0_ENTRYHI, 0, 0);
    UserRun r = run_user(img_.sym("u_load"), 0x02000000u);
    ASSERT_EQ(r.traps.size(), 1u);
    EXPECT_EQ(r.traps[0].code, unsigned(EXC_TLBL));
    EXPECT_EQ(r.traps[0].badvaddr, 0x02000000u);
    r = run_user(img_.sym("u_load"), 0x02001000u);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0x1234u);
    r = run_user(img_.sym("u_jump"), 0x02001000u);
    ASSERT_EQ(r.traps.size(), 1u);
    EXPECT_EQ(r.traps[0].code, unsigned(EXC_TLBL));
    EXPECT_EQ(r.traps[0].epc, 0x02001000u);
    EXPECT_EQ(r.traps[0].badvaddr, 0x02001000u);
    r = run_user(img_.sym("u_jump"), 0x02000000u);  // RI does not stop fetches
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 77u);
    hw_mtc0(C0_PAGEMASK, 1, 0);
  });
}

TEST_F(User, LoadLinkedDoesNotSurviveASystemCall) {
  run([&] {
    word(0x00500000) = 5;
    UserRun r = run_user(img_.sym("u_llsc"), 0x00500000u);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(word(0x00500000), 6u);
    r = run_user(img_.sym("u_ll_syscall_sc"), 0x00500000u);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(word(0x00500000), 6u);
    EXPECT_EQ(r.traps.size(), 1u);  // the system call in between
  });
}

TEST_F(User, TimerInterruptStopsASpinningProgram) {
  run([&] {
    hw_mtc0(C0_COMPARE, 0, hw_mfc0(C0_COUNT, 0) + 20000);
    UserRun r = run_user(img_.sym("u_spin"), 0, st::IE | 0x8000u);
    ASSERT_EQ(r.traps.size(), 1u);
    EXPECT_EQ(r.traps[0].code, unsigned(EXC_INT));
    EXPECT_TRUE(r.traps[0].cause & 0x8000u);
    std::uint32_t spin = img_.sym("u_spin");
    EXPECT_GE(r.traps[0].epc, spin);
    EXPECT_LE(r.traps[0].epc, spin + 4);
    hw_mtc0(C0_STATUS, 0, st::CU0);
  });
}

TEST_F(User, CompiledComputationsAgreeWithTheHost) {
  run([&] {
    ElfImage prog = load("u_compute");
    UserRun r = run_user(prog.entry);
    ASSERT_TRUE(r.exited);
    ASSERT_TRUE(r.traps.empty()) << "exception " << r.traps[0].code << " at " << std::hex << r.traps[0].epc;
    unsigned n = native_prog_main();
    EXPECT_EQ(r.status, n);
    const std::uint32_t* res = static_cast<const std::uint32_t*>(phys(prog.sym("results")));
    for (unsigned i = 0; i < n; i++) EXPECT_EQ(res[i], native_results[i]) << "result " << i;
  });
}

}  // namespace
}  // namespace cputest

// Real MIPS programs: clang-built C computations (progs/fp_compute.c) run in user mode on
// the board, every FP instruction emulated, and must give the same result bits and flags
// as the same source on the host's SSE2 unit, in all four rounding modes, for code built
// with 32-bit and with either-width FP registers. Code built for release 2 moves register
// halves with mthc1/mfhc1, which this processor refuses: the program gets SIGILL there.
#include <cfenv>
#include <vector>

#include "fp_program.h"
#include "../support/queued_signals.h"

extern "C" {
extern unsigned fp_native_results[];
extern unsigned fp_native_nresults;
extern volatile unsigned fp_native_rounding;
int fp_native_main(void);
}

using namespace krevo;
using namespace fpuemu_test;
using krevo_test::KernelEnv;
using krevo_test::UserExit;
using krevo_test::UserTask;

namespace {

std::vector<u32> host_results(u32 mode) {
  fp_native_rounding = mode;
  int n = fp_native_main();
  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);
  return std::vector<u32>(fp_native_results, fp_native_results + n);
}

class Compute : public ::testing::TestWithParam<const char*> {
 protected:
  Compute() : env_(UserTask::board()), prog_(env_) {}
  KernelEnv env_;
  FpProgram prog_;
};

TEST_P(Compute, BoardMatchesHost) {
  std::vector<u32> host[4];
  for (u32 mode = 0; mode < 4; mode++) host[mode] = host_results(mode);
  ASSERT_GT(host[0].size(), 1000u);
  std::vector<u32> board[4];
  unsigned traps = 0;
  env_.run([&] {
    prog_.install();
    cputest::ElfImage img = prog_.load(std::string("fp_compute-") + GetParam() + ".elf");
    for (u32 mode = 0; mode < 4; mode++) {
      prog_.load(std::string("fp_compute-") + GetParam() + ".elf");
      *static_cast<u32*>(prog_.user_ptr(img.sym("fp_rounding"))) = mode;
      UserExit e = prog_.run(img.sym("__start"));
      ASSERT_TRUE(e.ended);
      ASSERT_EQ(e.epc, img.sym("u_signalled") - 4)
          << "mode " << mode << ": the run did not end at its break; signal " << krevo_test::last_queued(prog_.task()).si_signo
          << " at " << std::hex << prog_.signal_epc() << ": " << *static_cast<u32*>(prog_.user_ptr(prog_.signal_epc()));
      u32 n = *static_cast<u32*>(prog_.user_ptr(img.sym("nresults")));
      const u32* r = static_cast<const u32*>(prog_.user_ptr(img.sym("results")));
      board[mode].assign(r, r + n);
      traps += prog_.traps();
    }
    EXPECT_EQ(krevo_test::queued_count(prog_.task()), 0u);
    prog_.uninstall();
  });
  for (u32 mode = 0; mode < 4; mode++) {
    ASSERT_EQ(board[mode].size(), host[mode].size()) << "mode " << mode;
    unsigned shown = 0;
    for (size_t i = 0; i < host[mode].size() && shown < 10; i++)
      if (board[mode][i] != host[mode][i]) {
        ADD_FAILURE() << "mode " << mode << " result " << i << ": board " << std::hex << board[mode][i]
                      << " host " << host[mode][i];
        shown++;
      }
  }
  EXPECT_GT(traps, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Fp, Compute, ::testing::Values("fp32", "fpxx"));

TEST(ComputeRelease2, RefusedHalfMovesEndInSigill) {
  KernelEnv env(UserTask::board());
  FpProgram prog(env);
  env.run([&] {
    prog.install();
    cputest::ElfImage img = prog.load("fp_compute-r2.elf");
    UserExit e = prog.run(img.sym("__start"));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.epc, img.sym("u_signalled"));
    EXPECT_TRUE(sigismember_pending(prog.task(), SIGILL));
    u32 site = *static_cast<u32*>(prog.user_ptr(prog.signal_epc()));
    u32 rs = (site >> 21) & 31;
    EXPECT_TRUE((site >> 26 == 0x11 && (rs == 3 || rs == 7)) || site >> 26 == 0x13)
        << std::hex << site << " at " << prog.signal_epc();
    prog.uninstall();
  });
}

}  // namespace

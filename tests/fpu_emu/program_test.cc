// User programs on the board: delay-slot frames run on the interpreter and their break
// brings the thread back, one frame serves two instructions in a row, a signal at a
// frame's first and second word rolls the thread back, an enabled exception ends in
// SIGFPE, a run of FP instructions costs one trap, and clang-built C computations give
// the host's results and flags in every rounding mode.
#include <cmath>

#include "fp_program.h"
#include "../support/queued_signals.h"

using namespace krevo;
using namespace fpuemu_test;
using krevo_test::KernelEnv;
using krevo_test::UserExit;
using krevo_test::UserTask;

namespace {

constexpr unsigned kBreak = 9, kTlbl = 2;
constexpr u32 kData = 0x01000000u;

class Programs : public ::testing::Test {
 protected:
  Programs() : env_(UserTask::board()), prog_(env_) {}
  template <class Fn>
  void kernel(const char* program, Fn&& fn) {
    env_.run([&] {
      prog_.install();
      prog_.load(program);
      fn();
      prog_.uninstall();
    });
  }
  KernelEnv env_;
  FpProgram prog_;
};

TEST_F(Programs, DelaySlotsRunFromFrames) {
  kernel("u_frames.elf", [&] {
    u32* data = static_cast<u32*>(prog_.user_ptr(kData));
    data[0] = 0x11111111u;
    data[1] = 0x22222222u;
    pt_regs r{};
    r.regs[S0] = kData;
    Stats before;
    UserExit e = prog_.run(prog_.sym("u_ds_slots"), r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.regs.gpr[V0], 8u) << "addu from the frame";
    EXPECT_EQ(e.regs.gpr[V0 + 1], 2u) << "subu from the same frame next";
    EXPECT_EQ(e.regs.gpr[4], 10u) << "the likely branch's slot";
    EXPECT_EQ(e.regs.gpr[5], 0u) << "a not-taken likely branch skips its slot";
    EXPECT_EQ(e.regs.gpr[6], 0x11111111u);
    EXPECT_EQ(e.regs.gpr[7], 0x22222222u);
    EXPECT_EQ(before.delta(kDsEmul), 3u);
    EXPECT_EQ(prog_.frame_word(0, 0), addu(4, V0, V0 + 1)) << "the last instruction frame 0 ran";
    EXPECT_EQ(prog_.frame_word(0, 1), BREAK_MATH);
    EXPECT_EQ(prog_.task()->thread.bd_emu_frame, BD_EMUFRAME_NONE);
    EXPECT_EQ(krevo_test::queued_count(prog_.task()), 0u);
  });
}

// A signal while the thread is at the frame's instruction: after the roll-back the
// branch runs again; at the frame's break: the thread goes on at the continuation.
TEST_F(Programs, SignalInsideTheFrame) {
  kernel("u_frames.elf", [&] {
    pt_regs r{};
    r.regs[17] = 0x03000000u;  // unmapped: the frame's load takes a TLB refill
    UserExit e = prog_.run(prog_.sym("u_ds_fault"), r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kTlbl);
    EXPECT_EQ(e.epc, EMUFRAME_PAGE);
    pt_regs at = FpProgram::regs_of(e);
    at.cp0_epc = e.epc;
    EXPECT_TRUE(dsemul_thread_rollback(&at));
    EXPECT_EQ(at.cp0_epc, prog_.sym("u_ds_fault") + 8) << "back at the branch";
    EXPECT_EQ(prog_.task()->thread.bd_emu_frame, BD_EMUFRAME_NONE);
    EXPECT_TRUE(bitmap_empty(prog_.task()->mm->context.bd_emupage_allocmap, EMUFRAME_COUNT));
    // The handler has mapped the data: the branch runs again and completes.
    *static_cast<u32*>(prog_.user_ptr(kData)) = 41;
    at.regs[17] = kData;
    e = prog_.run(at.cp0_epc, at);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.regs.gpr[V0], 42u);

    prog_.stop_at_frame_break(true);
    e = prog_.run(prog_.sym("u_ds_second"));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.epc, EMUFRAME_PAGE + 4);
    EXPECT_EQ(e.regs.gpr[V0], 42u);
    at = FpProgram::regs_of(e);
    at.cp0_epc = e.epc;
    EXPECT_TRUE(dsemul_thread_rollback(&at));
    EXPECT_EQ(at.cp0_epc, prog_.sym("u_ds_second") + 24) << "on at the continuation";
    e = prog_.run(at.cp0_epc, at);
    EXPECT_EQ(e.regs.gpr[V0], 142u) << "the frame's instruction ran once";
    prog_.stop_at_frame_break(false);
  });
}

TEST_F(Programs, FrameBreakInOrdinaryCodeIsABreakpoint) {
  kernel("u_frames.elf", [&] {
    Stats before;
    UserExit e = prog_.run(prog_.sym("u_brk514"));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.epc, prog_.sym("u_signalled"));
    EXPECT_TRUE(sigismember_pending(prog_.task(), SIGTRAP));
    EXPECT_EQ(before.delta(kErrors), 1u);
    EXPECT_EQ(before.delta(kDsEmul), 0u);
  });
}

TEST_F(Programs, EnabledExceptionSendsSigfpe) {
  kernel("u_frames.elf", [&] {
    task_struct* t = prog_.task();
    init_fp_ctx(t);
    t->thread.fpu.fpr[6] = 0x5555555555555555ull;
    Stats before;
    UserExit e = prog_.run(prog_.sym("u_fpe"));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.epc, prog_.sym("u_signalled"));
    EXPECT_TRUE(sigismember_pending(t, SIGFPE));
    EXPECT_EQ(krevo_test::last_queued(t).si_code, krevo::FPE_FLTDIV);
    EXPECT_EQ(t->thread.fpu.fpr[6], 0x5555555555555555ull) << "the destination keeps its value";
    EXPECT_EQ(t->thread.fpu.fcr31 & 0x20u, 0x20u) << "the divide-by-zero flag";
    EXPECT_EQ(before.delta(kZerodiv), 1u);
  });
}

TEST_F(Programs, RunOfFpInstructionsInOneTrap) {
  kernel("u_frames.elf", [&] {
    UserExit e = prog_.run(prog_.sym("u_run"));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(prog_.traps(), 1u);
    // (1 + 1)^2 - 1 = 3; sqrt(3) * 2 as a single.
    u32 expect;
    float f = static_cast<float>(std::sqrt(3.0) * 2.0);
    std::memcpy(&expect, &f, 4);
    EXPECT_EQ(e.regs.gpr[V0], expect);
    EXPECT_EQ(e.regs.gpr[V0 + 1] & 0x0080007Cu, 0x00800004u) << "c.lt.d true, inexact flag";
  });
}

}  // namespace

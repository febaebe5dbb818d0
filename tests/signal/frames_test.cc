// Signal frames taken by a user program: the classic and real-time frames as a handler
// sees them, the alternate stack, the return through the vDSO trampolines and sigreturn,
// the restart rules of an interrupted call, bad frames, and a pending FP exception on
// return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "host_errno_off.h"
#include "sig_task.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/sigcontext.h"
#include "../support/queued_signals.h"

namespace {

using krevo::pt_regs;
using krevo_test::SigTask;
using krevo_test::UserExit;

constexpr int kSig = krevo::SIGALRM;
constexpr std::uint32_t kAlt = 0x01A00000u, kAltSize = 0x4000u;

// The record h_record fills (word offsets of u_sig.S).
enum Rec : std::uint32_t {
  kEntries = 0, kA0 = 4, kA1 = 8, kA2 = 12, kT9 = 16, kRa = 20, kSp = 24, kScPc = 28, kScOffset = 32,
  kSavedS0 = 36, kUsedMath = 40, kNewS1 = 44, kNewUsedMath = 48, kNewFcsr = 52, kExtMagic = 56,
  kInfoSigno = 60, kInfoCode = 64, kStackFlags = 68, kFpSlot0 = 72, kMask0 = 76,
};

// The read the tests stand in for: the first call returns `first` (after making a signal
// pending, as a signal interrupting the sleep would), later ones 5; a restart through the
// restart call returns 0x4253.
struct Read {
  long first = 5;
  int sig = 0;          // sent at the first call; 0: only the pending flag, no signal
  bool pend = false;    // make something pending at the first call
  unsigned calls = 0, restarts = 0;
  std::uint32_t args[2][4] = {};
};
Read* g_read;

long read_call(std::uint32_t nr, pt_regs* regs) {
  Read& r = *g_read;
  if (nr == krevo::NR_restart_syscall) {
    r.restarts++;
    return 0x4253;
  }
  unsigned n = r.calls++;
  if (n < 2)
    for (unsigned i = 0; i < 4; i++) r.args[n][i] = regs->regs[4 + i];
  if (n > 0) return 5;
  if (r.pend) {
    if (r.sig)
      krevo::send_sig(r.sig, current, 0);
    else
      krevo::set_ti_thread_flag(krevo::current_thread_info(), krevo::TIF_SIGPENDING);
  }
  return r.first;
}

class SignalFrames : public ::testing::Test {
 protected:
  SignalFrames() : env_(krevo_test::UserTask::board()), task_(env_) {}

  template <class Fn>
  void kernel(Fn&& fn) {
    env_.run([&] {
      task_.install(std::string(KREVO_SIGNAL_PROGS) + "/u_sig.elf");
      Read read;
      g_read = &read;
      task_.set_test_call(read_call);
      fn();
      g_read = nullptr;
    });
  }
  std::uint32_t& rec(std::uint32_t off) { return task_.word(task_.sym("rec") + off); }
  std::uint32_t& count(std::uint32_t off) { return task_.word(task_.sym("count") + off); }
  void clear_records() {
    for (std::uint32_t off = 0; off < 128; off += 4) rec(off) = 0;
    for (std::uint32_t off = 0; off < 16; off += 4) count(off) = 0;
  }
  // A read with every register set to a pattern; the run must end at the break behind it.
  UserExit read(std::uint32_t sp = SigTask::kStack) {
    pt_regs r{};
    for (unsigned i = 1; i < 32; i++) r.regs[i] = 0x5000u + i;
    r.regs[29] = sp;
    r.hi = 0x1111;
    r.lo = 0x2222;
    UserExit e = task_.run("u_read", r);
    EXPECT_EQ(e.code, SigTask::kBreak) << "exception " << e.code << " at " << std::hex << e.epc;
    EXPECT_EQ(e.epc, task_.sym("u_read") + 8);
    return e;
  }
  // The registers the interrupted code had come back, but v0 and a3 (the call's result),
  // k0 and k1 (the kernel's) and those listed.
  static void expect_restored(const UserExit& e, std::uint32_t sp, std::initializer_list<unsigned> changed = {}) {
    for (unsigned i = 1; i < 32; i++) {
      if (i == 2 || i == 7 || i == 26 || i == 27 || i == 29 || std::find(changed.begin(), changed.end(), i) != changed.end()) continue;
      EXPECT_EQ(e.regs.gpr[i], 0x5000u + i) << "register " << i;
    }
    EXPECT_EQ(e.regs.gpr[29], sp);
    EXPECT_EQ(e.regs.hi, 0x1111u);
    EXPECT_EQ(e.regs.lo, 0x2222u);
  }

  krevo_test::KernelEnv env_;
  SigTask task_;
};

TEST_F(SignalFrames, ClassicFrameAsTheHandlerSeesIt) {
  kernel([&] {
    clear_records();
    krevo::task_struct* t = task_.task();
    t->blocked.sig[0] = 1u << (krevo::SIGQUIT - 1);
    task_.set_action(kSig, "h_record", 0);
    rec(kNewS1) = 0xABCD;
    // The FP slots of the frame keep what the stack held: the task never used FP.
    std::memset(task_.user_ptr(SigTask::kStack - 0x400), 0xA5, 0x400);
    ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
    UserExit e = read();
    const std::uint32_t frame = (SigTask::kStack - 32 - sizeof(krevo::sigframe)) & ~7u;
    EXPECT_EQ(rec(kEntries), 1u);
    EXPECT_EQ(rec(kA0), std::uint32_t(kSig));
    EXPECT_EQ(rec(kA1), 0u);
    EXPECT_EQ(rec(kA2), frame + 24) << "a2 is the sigcontext";
    EXPECT_EQ(rec(kSp), frame);
    EXPECT_EQ(rec(kT9), task_.sym("h_record")) << "t9 = EPC = the handler";
    EXPECT_EQ(rec(kRa), SigTask::kVdso + 0x548) << "ra: the sigreturn trampoline";
    EXPECT_EQ(rec(kScPc), task_.sym("u_read") + 8) << "the call had returned";
    EXPECT_EQ(rec(kSavedS0), 0x5010u);
    EXPECT_EQ(rec(kUsedMath), 0u);
    EXPECT_EQ(rec(kFpSlot0), 0xA5A5A5A5u) << "no FP context: the slots are not written";
    EXPECT_EQ(rec(kMask0), 1u << (krevo::SIGQUIT - 1)) << "the mask the handler interrupted";
    // Back through sigreturn: the registers of the frame (s1 as the handler left it),
    // the call's result, the old mask; the Status ones in the frame did nothing.
    EXPECT_EQ(e.regs.gpr[2], 5u);
    EXPECT_EQ(e.regs.gpr[7], 0u);
    expect_restored(e, SigTask::kStack, {17});
    EXPECT_EQ(e.regs.gpr[17], 0xABCDu);
    EXPECT_EQ(t->blocked.sig[0], 1u << (krevo::SIGQUIT - 1));
    EXPECT_TRUE(krevo::user_mode(task_.frame()));
    EXPECT_EQ(task_.frame()->regs[0], 0u) << "a signal return is never restarted";
    EXPECT_FALSE(krevo::sigismember_pending(t, kSig));
    EXPECT_FALSE(krevo::sigismember_pending(t, krevo::SIGSEGV));
  });
}

TEST_F(SignalFrames, RealTimeFrameOnAndOffTheAlternateStack) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    struct Case {
      std::uint32_t flags, sp;
      bool alt;  // an alternate stack is set
      std::uint32_t frame, stack_flags;
    };
    const std::uint32_t rt = sizeof(krevo::rt_sigframe);
    const Case cases[] = {
        {krevo::SA_SIGINFO, SigTask::kStack, false, (SigTask::kStack - 32 - rt) & ~7u, krevo::SS_DISABLE},
        {krevo::SA_SIGINFO, SigTask::kStack, true, (SigTask::kStack - 32 - rt) & ~7u, 0},
        {krevo::SA_SIGINFO | krevo::SA_ONSTACK, SigTask::kStack, true, (kAlt + kAltSize - rt) & ~7u, 0},
        // Already on it (a nested signal): below the sp there.
        {krevo::SA_SIGINFO | krevo::SA_ONSTACK, kAlt + 0x2004, true, (kAlt + 0x2004 - 32 - rt) & ~7u,
         krevo::SS_ONSTACK},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.flags << " sp " << c.sp << " alt " << c.alt);
      clear_records();
      rec(kScOffset) = 24;
      t->sas_ss_sp = c.alt ? kAlt : 0;
      t->sas_ss_size = c.alt ? kAltSize : 0;
      task_.set_action(kSig, "h_record", c.flags);
      ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
      UserExit e = read(c.sp);
      EXPECT_EQ(rec(kEntries), 1u);
      EXPECT_EQ(rec(kSp), c.frame);
      EXPECT_EQ(rec(kA1), c.frame + 24) << "a1 is the siginfo";
      EXPECT_EQ(rec(kA2), c.frame + 152) << "a2 is the user context";
      EXPECT_EQ(rec(kRa), SigTask::kVdso + 0x540) << "ra: the rt_sigreturn trampoline";
      EXPECT_EQ(rec(kT9), task_.sym("h_record"));
      EXPECT_EQ(rec(kInfoSigno), std::uint32_t(kSig));
      EXPECT_EQ(rec(kInfoCode), std::uint32_t(krevo::SI_USER));
      EXPECT_EQ(rec(kStackFlags), c.stack_flags);
      EXPECT_EQ(rec(kScPc), task_.sym("u_read") + 8);
      EXPECT_EQ(rec(kSavedS0), 0x5010u);
      EXPECT_EQ(task_.word(c.frame + 152), 0u) << "uc_flags";
      EXPECT_EQ(task_.word(c.frame + 156), 0u) << "uc_link";
      EXPECT_EQ(task_.word(c.frame + 160), c.alt ? kAlt : 0u) << "uc_stack.ss_sp";
      EXPECT_EQ(task_.word(c.frame + 164), c.alt ? kAltSize : 0u) << "uc_stack.ss_size";
      EXPECT_EQ(e.regs.gpr[2], 5u);
      expect_restored(e, c.sp);
      EXPECT_EQ(t->sas_ss_sp, c.alt ? kAlt : 0u) << "rt_sigreturn set the stack back as it was";
      EXPECT_FALSE(krevo::sigismember_pending(t, krevo::SIGSEGV));
    }
  });
}

TEST_F(SignalFrames, InterruptedCallRestartRules) {
  kernel([&] {
    struct Case {
      long error;
      bool handler;
      std::uint32_t flags;
      // What the caller sees: restarted (the second read's 5), EINTR, or the restart call.
      enum { kRestarted, kEintr, kRestartCall } outcome;
    };
    const Case cases[] = {
        {-krevo::ERESTARTSYS, true, 0, Case::kEintr},
        {-krevo::ERESTARTSYS, true, krevo::SA_RESTART, Case::kRestarted},
        {-krevo::ERESTARTNOINTR, true, 0, Case::kRestarted},
        {-krevo::ERESTARTNOHAND, true, krevo::SA_RESTART, Case::kEintr},
        {-krevo::ERESTART_RESTARTBLOCK, true, krevo::SA_RESTART, Case::kEintr},
        {-krevo::ERESTARTSYS, false, 0, Case::kRestarted},
        {-krevo::ERESTARTNOINTR, false, 0, Case::kRestarted},
        {-krevo::ERESTARTNOHAND, false, 0, Case::kRestarted},
        {-krevo::ERESTART_RESTARTBLOCK, false, 0, Case::kRestartCall},
        {-krevo::EAGAIN, true, krevo::SA_RESTART, Case::kEintr},  // not a restart code: left alone
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "error " << -c.error << " handler " << c.handler << " flags "
                                      << std::hex << c.flags);
      clear_records();
      *g_read = Read{};
      g_read->first = c.error;
      g_read->pend = true;
      g_read->sig = c.handler ? kSig : 0;
      task_.set_action(kSig, "h_count", c.flags);
      UserExit e = read();
      EXPECT_EQ(count(0), c.handler ? 1u : 0u) << "handler entries";
      switch (c.outcome) {
        case Case::kRestarted:
          ASSERT_EQ(g_read->calls, 2u);
          EXPECT_EQ(e.regs.gpr[2], 5u);
          EXPECT_EQ(e.regs.gpr[7], 0u);
          for (unsigned i = 0; i < 4; i++) EXPECT_EQ(g_read->args[1][i], g_read->args[0][i]) << "a" << i;
          EXPECT_EQ(g_read->args[1][3], 0x5007u) << "a3 from the register-26 word";
          break;
        case Case::kEintr:
          EXPECT_EQ(g_read->calls, 1u);
          EXPECT_EQ(e.regs.gpr[2], std::uint32_t(c.error == -krevo::EAGAIN ? krevo::EAGAIN : krevo::EINTR));
          EXPECT_EQ(e.regs.gpr[7], 1u);
          break;
        case Case::kRestartCall:
          EXPECT_EQ(g_read->calls, 1u);
          EXPECT_EQ(g_read->restarts, 1u) << "restarted as call 4253";
          EXPECT_EQ(e.regs.gpr[2], 0x4253u);
          EXPECT_EQ(e.regs.gpr[7], 0u);
          break;
      }
      EXPECT_EQ(task_.frame()->regs[0], 0u) << "the restart word is cleared";
      expect_restored(e, SigTask::kStack);
    }
  });
}

TEST_F(SignalFrames, BadFramesOnReturnForceASignal) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    constexpr std::uint32_t kFrame = 0x01E00000u;
    struct Case {
      const char* entry;
      std::uint32_t sp;
      std::uint32_t used_math, magic, stack_flags;
      int sig;  // forced on return
    };
    const Case cases[] = {
        {"u_sigreturn", 0x7FFFFE00u, 0, 0, 0, krevo::SIGSEGV},   // reaches the kernel half
        {"u_rt_sigreturn", 0x7FFFFD00u, 0, 0, 0, krevo::SIGSEGV},
        {"u_sigreturn", 0x03000000u, 0, 0, 0, krevo::SIGSEGV},   // not mapped
        {"u_sigreturn", kFrame, 9, 0x12345678u, 0, krevo::SIGSEGV},  // a bad extended magic
        {"u_sigreturn", kFrame, 9, krevo::MSA_EXTCONTEXT_MAGIC, 0, krevo::SIGSYS},
        {"u_rt_sigreturn", kFrame, 9, krevo::END_EXTCONTEXT_MAGIC, krevo::SS_DISABLE, 0},
        // A bad alternate-stack description in the frame is ignored (only a fault counts).
        {"u_rt_sigreturn", kFrame, 0, 0, 0x40u, 0},  // bad alternate-stack flags
        {"u_rt_sigreturn", kFrame, 0, 0, 0, 0},      // a stack of size 0
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.entry << " sp " << std::hex << c.sp << " magic " << c.magic);
      krevo::flush_signals(t);
      bool rt = c.entry == std::string("u_rt_sigreturn");
      std::uint32_t sc = kFrame + (rt ? 176 : 24);
      std::uint32_t size = rt ? sizeof(krevo::rt_sigframe) : sizeof(krevo::sigframe);
      std::memset(task_.user_ptr(kFrame), 0, size + 64);
      // A frame that returns to the break behind the call, with s0 to show it was read.
      std::uint32_t brk = task_.sym(c.entry) + 12;
      task_.word(sc + 8) = brk;
      task_.word(sc + 16 + 16 * 8) = 0xBEEF;
      task_.word(sc + 16 + 29 * 8) = kFrame + 0x1000;
      task_.word(sc + 540) = c.used_math;
      task_.word(sc + 608) = c.magic;
      task_.word(sc + 592 + 8) = 0;  // mask word 2
      if (rt) task_.word(kFrame + 168) = c.stack_flags;
      pt_regs r{};
      r.regs[4] = c.sp;
      r.regs[29] = SigTask::kStack;
      UserExit e = task_.run(c.entry, r);
      ASSERT_EQ(e.code, SigTask::kBreak);
      EXPECT_EQ(e.epc, brk);
      EXPECT_EQ(task_.frame()->regs[0], 0u);
      if (c.sig) {
        EXPECT_TRUE(krevo::sigismember_pending(t, c.sig));
        EXPECT_EQ(krevo_test::queued_count(t), 1u);
      } else {
        EXPECT_EQ(krevo_test::queued_count(t), 0u);
      }
      if (c.sp == kFrame && c.sig != krevo::SIGSEGV) {
        EXPECT_EQ(e.regs.gpr[16], 0xBEEFu) << "the frame's registers came back";
      }
    }
  });
}

TEST_F(SignalFrames, FrameThatCannotBeWrittenForcesSigsegv) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    clear_records();
    task_.set_action(kSig, "h_count", 0);
    task_.set_action(krevo::SIGSEGV, "h_count", 0);
    ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
    // The stack lies past the mapped user memory: neither frame can be built, and the
    // SIGSEGV handler gives way to the default.
    UserExit e = read(0x03000000u);
    EXPECT_EQ(count(0), 0u);
    EXPECT_TRUE(krevo::sigismember_pending(t, krevo::SIGSEGV));
    EXPECT_EQ(t->sighand->action[krevo::SIGSEGV - 1].sa_handler, krevo::SIG_DFL);
    EXPECT_EQ(e.regs.gpr[2], 5u);
    // A frame whose FP area runs past the end of the mapped memory: the FP save tries
    // once more after touching its pages, and then gives up.
    krevo::flush_signals(t);
    ASSERT_TRUE(krevo::init_fp_ctx(t));
    ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
    e = read(krevo_test::UserTask::kUserSize + 0x100u);
    EXPECT_EQ(count(0), 0u);
    EXPECT_TRUE(krevo::sigismember_pending(t, krevo::SIGSEGV));
    EXPECT_EQ(e.regs.gpr[2], 5u);
  });
}

TEST_F(SignalFrames, PendingFpExceptionOnReturnGivesOneSigfpe) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    clear_records();
    task_.set_action(kSig, "h_record", 0);
    task_.set_action(krevo::SIGFPE, "h_count", 0);
    // The handler makes the frame carry an FP context whose FCSR has the divide-by-zero
    // exception enabled (bit 10) and its cause (bit 15) set.
    rec(kNewUsedMath) = krevo::USED_FP;
    rec(kNewFcsr) = 0x8400u;
    ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
    UserExit e = read();
    EXPECT_EQ(rec(kEntries), 1u);
    EXPECT_EQ(count(0), 1u) << "one SIGFPE";
    EXPECT_EQ(count(4), std::uint32_t(krevo::SIGFPE));
    EXPECT_EQ(task_.word(rec(kA2) + 532), 0x0400u) << "the cause is cleared in the frame";
    EXPECT_EQ(t->thread.fpu.fcr31, 0x0400u);
    EXPECT_TRUE(t->flags & krevo::PF_USED_MATH);
    EXPECT_EQ(e.regs.gpr[2], 5u);
    expect_restored(e, SigTask::kStack);
  });
}

TEST_F(SignalFrames, FpContextGoesIntoTheFrameAndBack) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    struct Case {
      bool regs32;
      std::uint32_t used;
    };
    for (Case c : {Case{false, krevo::USED_FP | krevo::USED_FR1}, Case{true, krevo::USED_FP}}) {
      SCOPED_TRACE(c.regs32);
      clear_records();
      t->flags &= ~krevo::PF_USED_MATH;
      ASSERT_TRUE(krevo::init_fp_ctx(t));
      if (c.regs32)
        krevo::set_ti_thread_flag(task_.ti(), krevo::TIF_32BIT_FPREGS);
      else
        krevo::clear_ti_thread_flag(task_.ti(), krevo::TIF_32BIT_FPREGS);
      for (unsigned i = 0; i < 32; i++) t->thread.fpu.fpr[i] = 0x1000000000ull * i + i;
      t->thread.fpu.fcr31 = 0x00000003u;
      std::memset(task_.user_ptr(SigTask::kStack - 0x400), 0xA5, 0x400);
      task_.set_action(kSig, "h_record", 0);
      ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
      // The handler changes the frame's FCSR (no exception pending): the return takes it.
      rec(kNewFcsr) = 0x00000002u;
      UserExit e = read();
      std::uint32_t sc = rec(kA2);
      EXPECT_EQ(rec(kUsedMath), c.used);
      EXPECT_EQ(task_.word(sc + 532), 2u) << "FCSR (as the handler left it)";
      for (unsigned i = 0; i < 32; i++) {
        std::uint32_t lo = task_.word(sc + 272 + 8 * i), hi = task_.word(sc + 276 + 8 * i);
        if (c.regs32 && (i & 1)) {
          EXPECT_EQ(lo, 0xA5A5A5A5u) << "odd slots are not used with 32-bit registers: " << i;
        } else {
          EXPECT_EQ(lo, i) << i;
          EXPECT_EQ(hi, 0x10u * i) << i;
        }
      }
      for (unsigned i = 0; i < 32; i++) EXPECT_EQ(t->thread.fpu.fpr[i], 0x1000000000ull * i + i) << i;
      EXPECT_EQ(t->thread.fpu.fcr31, 2u);
      EXPECT_EQ(e.regs.gpr[2], 5u);
    }
  });
}

TEST_F(SignalFrames, DspStateOnAProcessorWithTheExtension) {
  kernel([&] {
    krevo::task_struct* t = task_.task();
    krevo::cpu_data_entry& c = krevo::current_cpu_data();
    auto ases = c.ases;
    c.ases |= krevo::MIPS_ASE_DSP;
    clear_records();
    for (unsigned i = 0; i < 6; i++) t->thread.dsp.dspr[i] = 0xD0 + i;
    t->thread.dsp.dspcontrol = 0x77;
    task_.set_action(kSig, "h_record", 0);
    ASSERT_EQ(krevo::send_sig(kSig, t, 0), 0);
    UserExit e = read();
    std::uint32_t sc = rec(kA2);
    for (unsigned i = 0; i < 6; i++) EXPECT_EQ(task_.word(sc + 568 + 4 * i), 0xD0u + i) << "hi1, lo1, ... lo3";
    EXPECT_EQ(task_.word(sc + 544), 0x77u);
    EXPECT_EQ(t->thread.dsp.dspr[5], 0xD5u);
    EXPECT_EQ(e.regs.gpr[2], 5u);
    c.ases = ases;
  });
}

}  // namespace

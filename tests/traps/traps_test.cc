// Trap handlers: break and trap codes (also from a user program on the interpreter and
// on both processors), the reserved-instruction emulations (RDHWR, SYNC, LL/SC, the FP
// instructions), the coprocessor-unusable and FP paths, bus errors with fix-ups, the die
// chain, the oops report and the fatal paths, and the vector set-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include <krevo/kdebug.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include "krevo_test.h"
#include "log_capture.h"
#include "user_pages.h"
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"
#include "asm/module.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "asm/uaccess.h"

using namespace krevo;
using krevo_test::KernelEnv;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

// The kernel's signal codes, not the host C library's of the same names.
using krevo::BUS_ADRERR;
using krevo::FPE_FLTDIV;
using krevo::FPE_FLTINV;
using krevo::FPE_FLTOVF;
using krevo::FPE_FLTRES;
using krevo::FPE_FLTUND;
using krevo::FPE_INTDIV;
using krevo::FPE_INTOVF;
using krevo::SEGV_ACCERR;
using krevo::SEGV_MAPERR;
using krevo::SI_KERNEL;
using krevo::TRAP_BRKPT;

constexpr u32 kUser = UserPages::kBase;
constexpr u32 kHole = kUser + 0x1000;  // the second page is not mapped
constexpr u32 kBdBranch = 0x10000003u;  // beq $0, $0, +3: taken, to EPC + 16

// A user-mode frame of the given exception, registers 1-31 filled with a pattern.
void user_frame(pt_regs* regs, u32 epc, u32 exccode, bool bd = false) {
  std::memset(regs, 0, sizeof *regs);
  for (unsigned r = 1; r < 32; r++) regs->regs[r] = 0xAAAAAAAAu;
  regs->cp0_epc = epc;
  regs->cp0_status = ST0_UM | ST0_EXL | ST0_IE;
  regs->cp0_cause = (exccode << CAUSEB_EXCCODE) | (bd ? CAUSEF_BD : 0);
}

const siginfo& last_signal() { return current->signals.last; }
unsigned signals_sent() { return current->signals.count; }

// User instructions on real user pages: words placed at byte offsets of the mapped page,
// then kernel context with the user address limit and a fresh signal record.
class Traps : public ::testing::Test {
 protected:
  void place(u32 off, u32 insn) { std::memcpy(pages.host(off), &insn, 4); }
  template <typename F>
  void run(F fn) {
    env.run([&] {
      cpu_probe();
      sort_main_extable();
      pages.install();
      set_fs(USER_DS);
      current->signals = {};
      current->flags &= ~PF_USED_MATH;
      fn();
      set_fs(KERNEL_DS);
      EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
    });
  }
  KernelEnv env;
  UserPages pages{env, {Page::Mapped, Page::Hole}};
};

// --- Break and trap codes -------------------------------------------------------------

TEST_F(Traps, BreakAndTrapCodesGiveTheTabledSignals) {
  struct Case {
    u32 insn;
    u32 exccode;
    bool bd;
    int sig, code;
    const char* what;
  };
  const Case cases[] = {
      {0x0007000Du, EXCCODE_BP, false, SIGFPE, FPE_INTDIV, "break 7 (upper field)"},
      {0x000001CDu, EXCCODE_BP, false, SIGFPE, FPE_INTDIV, "break 7 (lower field)"},
      {0x0006000Du, EXCCODE_BP, false, SIGFPE, FPE_INTOVF, "break 6"},
      {0x000C000Du, EXCCODE_BP, false, SIGTRAP, SI_KERNEL, "break 12"},
      {0x0202000Du, EXCCODE_BP, false, SIGTRAP, SI_KERNEL, "break 514, no emulator frame"},
      {0x0064000Du, EXCCODE_BP, false, SIGTRAP, TRAP_BRKPT, "break 100"},
      {0x0007000Du, EXCCODE_BP, true, SIGFPE, FPE_INTDIV, "break 7 in a delay slot"},
      {0x000001B4u, EXCCODE_TR, false, SIGFPE, FPE_INTOVF, "teq $0, $0, 6"},
      {0x000001F4u, EXCCODE_TR, false, SIGFPE, FPE_INTDIV, "teq $0, $0, 7"},
      {0x00000034u, EXCCODE_TR, false, SIGTRAP, SI_KERNEL, "teq $0, $0"},
      {0x040C0006u, EXCCODE_TR, false, SIGTRAP, SI_KERNEL, "teqi $0, 6: no code"},
  };
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
    place(0x100 + 8 * i, cases[i].bd ? kBdBranch : cases[i].insn);
    place(0x104 + 8 * i, cases[i].insn);
  }
  run([&] {
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what);
      current->signals = {};
      pt_regs regs;
      u32 epc = kUser + 0x100 + 8 * i + (c.bd ? 0 : 4);
      user_frame(&regs, epc, c.exccode, c.bd);
      if (c.exccode == EXCCODE_BP) do_bp(&regs); else do_tr(&regs);
      ASSERT_EQ(signals_sent(), 1u);
      EXPECT_EQ(last_signal().si_signo, c.sig);
      EXPECT_EQ(last_signal().si_code, c.code);
      if (c.sig == SIGFPE) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(last_signal().si_addr), epc);
      }
      EXPECT_EQ(regs.cp0_epc, epc);  // the handler sees the trapping instruction
      EXPECT_EQ(current->thread.trap_nr, c.exccode);
    }
  });
}

// Both processors at once: each task gets its own signals.
TEST_F(Traps, EachProcessorsTaskGetsItsOwnSignals) {
  place(0x100, 0x0007000Du);  // break 7
  place(0x104, 0x0064000Du);  // break 100
  run([] {});                 // maps the user pages in the shared TLB
  auto cpu = [](u32 epc, int sig) {
    return [epc, sig] {
      cpu_probe();
      set_fs(USER_DS);
      current->signals = {};
      for (int i = 0; i < 50; i++) {
        pt_regs regs;
        user_frame(&regs, epc, EXCCODE_BP);
        do_bp(&regs);
      }
      EXPECT_EQ(signals_sent(), 50u);
      EXPECT_EQ(last_signal().si_signo, sig);
      EXPECT_TRUE(sigismember_pending(current, sig));
      set_fs(KERNEL_DS);
    };
  };
  env.run_both(cpu(kUser + 0x100, SIGFPE), cpu(kUser + 0x104, SIGTRAP));
}

// A user program on the interpreter: the processor's own exception state (ExcCode, BD,
// EPC) reaches the handlers through a small gate at the general vector that frames the
// interpreted registers as the entry stubs do. After a signal the program goes on at the
// next instruction the test names; the last break ends the run.
struct Seen {
  u32 epc;
  u32 exccode;
  int sig, code;
};
std::vector<Seen> g_seen;
constexpr u32 kEndBreak = 0x03E7000Du;  // break 999

void trap_gate(u32) {
  hw_regs* r = hw_get_regs();
  pt_regs regs{};
  for (unsigned i = 1; i < 32; i++) regs.regs[i] = r->gpr[i];
  regs.hi = r->hi;
  regs.lo = r->lo;
  regs.cp0_status = read_c0_status();
  regs.cp0_cause = read_c0_cause();
  regs.cp0_epc = read_c0_epc();
  u32 exccode = (regs.cp0_cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE;
  // As the stubs do: the handler runs in kernel mode; the return restores Status.
  write_c0_status((regs.cp0_status | ST0_CU0) & ~(ST0_KSU | ST0_ERL | ST0_EXL | ST0_IE));
  unsigned before = signals_sent();
  if (exccode == EXCCODE_BP) do_bp(&regs);
  else if (exccode == EXCCODE_TR) do_tr(&regs);
  else if (exccode == EXCCODE_RI) do_ri(&regs);
  for (unsigned i = 1; i < 32; i++) r->gpr[i] = regs.regs[i];
  u32 epc = regs.cp0_epc;
  if (signals_sent() != before) {
    g_seen.push_back({epc, exccode, last_signal().si_signo, last_signal().si_code});
    epc = (regs.cp0_cause & CAUSEF_BD) ? epc + 16 : epc + 4;  // past the trap (or its branch)
    if (last_signal().si_signo == SIGTRAP && last_signal().si_code == TRAP_BRKPT)
      epc = HW_RETURN_ADDR;
  }
  u32 status = regs.cp0_status;
  if (epc == HW_RETURN_ADDR) status &= ~ST0_KSU;
  write_c0_status(status);
  write_c0_epc(epc);
  hw_eret();
}

TEST_F(Traps, AUserProgramOnTheInterpreterGetsTheTabledSignals) {
  const u32 prog[] = {
      0x0007000Du,  // 0x100 break 7: SIGFPE, integer divide
      kBdBranch,    // 0x104 beq $0, $0, 0x114
      0x000001B4u,  // 0x108 teq $0, $0, 6 in the delay slot: SIGFPE, overflow
      0x00000000u,  // 0x10c
      0x00000000u,  // 0x110
      0x7C03183Bu,  // 0x114 rdhwr $3, $3: emulated, v1 = 2
      0x00032021u,  // 0x118 addu $4, $0, $3
      kEndBreak,    // 0x11c break 999: SIGTRAP, breakpoint; the run ends
  };
  for (unsigned i = 0; i < ARRAY_SIZE(prog); i++) place(0x100 + 4 * i, prog[i]);
  g_seen.clear();
  run([&] {
    hw_bind_gate(0x80000180u, trap_gate);
    hw_regs* r = hw_get_regs();
    std::memset(r->gpr, 0, sizeof r->gpr);
    write_c0_epc(kUser + 0x100);
    write_c0_status(ST0_CU0 | ST0_UM | ST0_EXL);
    hw_eret_run();
    write_c0_status(ST0_CU0);
    EXPECT_EQ(r->gpr[4], 2u);
  });
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].epc, kUser + 0x100);
  EXPECT_EQ(g_seen[0].sig, SIGFPE);
  EXPECT_EQ(g_seen[0].code, FPE_INTDIV);
  EXPECT_EQ(g_seen[1].epc, kUser + 0x104);  // the branch, with BD
  EXPECT_EQ(g_seen[1].exccode, EXCCODE_TR);
  EXPECT_EQ(g_seen[1].sig, SIGFPE);
  EXPECT_EQ(g_seen[1].code, FPE_INTOVF);
  EXPECT_EQ(g_seen[2].epc, kUser + 0x11C);
  EXPECT_EQ(g_seen[2].sig, SIGTRAP);
}

TEST_F(Traps, AnUnreadableInstructionGivesSigsegv) {
  run([&] {
    void (*handlers[])(pt_regs*) = {do_bp, do_tr, do_ri};
    for (auto h : handlers) {
      current->signals = {};
      pt_regs regs;
      user_frame(&regs, kHole + 8, EXCCODE_RI);
      h(&regs);
      ASSERT_EQ(signals_sent(), 1u);
      EXPECT_EQ(last_signal().si_signo, SIGSEGV);
      EXPECT_EQ(regs.cp0_epc, kHole + 8);
    }
  });
}

// A die-chain notifier that consumes one kind of event.
int stop_event;
int stopper(notifier_block*, unsigned long val, void*) {
  return static_cast<int>(val) == stop_event ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST_F(Traps, ADieNotifierThatStopsEndsTheHandling) {
  place(0x100, 0x0007000Du);  // break 7
  place(0x104, 0x7C03183Bu);  // rdhwr $3, $3
  run([&] {
    notifier_block nb{stopper, nullptr, 0};
    register_die_notifier(&nb);
    pt_regs regs;
    stop_event = DIE_TRAP;
    user_frame(&regs, kUser + 0x100, EXCCODE_BP);
    do_bp(&regs);
    stop_event = DIE_RI;
    user_frame(&regs, kUser + 0x104, EXCCODE_RI);
    do_ri(&regs);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x104);
    EXPECT_EQ(regs.regs[3], 0xAAAAAAAAu);
    EXPECT_EQ(signals_sent(), 0u);
    unregister_die_notifier(&nb);
  });
}

// --- Reserved instructions --------------------------------------------------------------

TEST_F(Traps, ReservedInstructionsTheKernelEmulates) {
  struct Case {
    u32 insn;
    unsigned reg;
    const char* what;
  };
  const Case cases[] = {
      {0x7C03003Bu, 3, "rdhwr $3, $0: processor number"},
      {0x7C03083Bu, 3, "rdhwr $3, $1: cache line size"},
      {0x7C03103Bu, 3, "rdhwr $3, $2: Count"},
      {0x7C03183Bu, 3, "rdhwr $3, $3: Count resolution"},
      {0x7C03E83Bu, 3, "rdhwr $3, $29: TLS"},
      {0x7C03283Bu, 3, "rdhwr $3, $5: skipped"},
      {0x7C00183Bu, 0, "rdhwr $0, $3: the restart marker stays 0"},
      {0x0000000Fu, 3, "sync"},
  };
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) place(0x100 + 4 * i, cases[i].insn);
  run([&] {
    current_thread_info()->tp_value = 0x12345678u;
    current_cpu_data().dcache.linesz = 64;  // the smaller of the two lines is reported
    current_cpu_data().icache.linesz = 32;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
      SCOPED_TRACE(cases[i].what);
      pt_regs regs;
      u32 epc = kUser + 0x100 + 4 * i;
      user_frame(&regs, epc, EXCCODE_RI);
      u32 count_before = read_c0_count();
      do_ri(&regs);
      u32 count_after = read_c0_count();
      EXPECT_EQ(regs.cp0_epc, epc + 4);
      EXPECT_EQ(signals_sent(), 0u);
      u32 v = regs.regs[cases[i].reg];
      switch (i) {
        case 0: EXPECT_EQ(v, 0u); break;
        case 1: EXPECT_EQ(v, 32u); break;
        case 2: EXPECT_TRUE(v - count_before <= count_after - count_before) << v; break;
        case 3: EXPECT_EQ(v, 2u); break;
        case 4: EXPECT_EQ(v, 0x12345678u); break;
        case 6: EXPECT_EQ(v, 0u); break;
        default: EXPECT_EQ(v, 0xAAAAAAAAu); break;
      }
    }
  });
}

TEST_F(Traps, AReservedInstructionInADelaySlotResumesAtTheBranchTarget) {
  place(0x100, kBdBranch);
  place(0x104, 0x7C03183Bu);  // rdhwr $3, $3
  place(0x200, 0x14000003u);  // bne $0, $0: not taken
  place(0x204, 0x7C03183Bu);
  place(0x300, 0x0C000040u);  // jal 0x100: links ra
  place(0x304, 0x7C03183Bu);
  run([&] {
    pt_regs regs;
    user_frame(&regs, kUser + 0x100, EXCCODE_RI, true);
    do_ri(&regs);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x100 + 16);
    EXPECT_EQ(regs.regs[3], 2u);
    user_frame(&regs, kUser + 0x200, EXCCODE_RI, true);
    do_ri(&regs);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x208);
    user_frame(&regs, kUser + 0x300, EXCCODE_RI, true);
    do_ri(&regs);
    EXPECT_EQ(regs.cp0_epc, (kUser & 0xF0000000u) | 0x100u);
    EXPECT_EQ(regs.regs[31], kUser + 0x308);
    EXPECT_EQ(signals_sent(), 0u);
  });
}

// An instruction nothing emulates is illegal for the task; EPC and ra are left as they
// were for the signal. An FP instruction (here in a delay slot) goes to the FP emulator.
TEST_F(Traps, UnemulatedInstructionsGiveSigillWithTheFrameRestored) {
  place(0x100, kBdBranch);
  place(0x104, 0x46000000u);  // add.s $f0, $f0, $f0 in a delay slot
  place(0x108, 0xFC000000u);  // nothing on this core
  place(0x110, 0xFC000000u);  // the branch target
  run([&] {
    for (u32 off : {0x108u, 0x100u}) {
      current->signals = {};
      pt_regs regs;
      user_frame(&regs, kUser + off, EXCCODE_RI, off == 0x100);
      do_ri(&regs);
      EXPECT_EQ(regs.regs[31], 0xAAAAAAAAu);
      if (off == 0x100) {
        EXPECT_EQ(regs.cp0_epc, kUser + 0x110) << "the slot emulated, on at the target";
        EXPECT_EQ(signals_sent(), 0u);
        continue;
      }
      EXPECT_EQ(regs.cp0_epc, kUser + off);
      ASSERT_EQ(signals_sent(), 1u);
      EXPECT_EQ(last_signal().si_signo, SIGILL);
    }
  });
}

TEST_F(Traps, LoadLinkedStoreConditionalEmulation) {
  u32 word = 0x600DF00Du;
  std::memcpy(pages.host(0x210), &word, 4);
  run([&] {
    task_struct other{};
    pt_regs regs;
    user_frame(&regs, kUser, EXCCODE_RI);
    regs.regs[4] = kUser + 0x200;
    const u32 ll = 0xC0830010u, sc = 0xE0830010u;  // ll/sc $3, 16($4)
    ll_task = nullptr;
    EXPECT_EQ(simulate_llsc(&regs, ll), 0);
    EXPECT_EQ(regs.regs[3], 0x600DF00Du);
    EXPECT_EQ(ll_bit, 1u);
    EXPECT_EQ(ll_task, current);
    regs.regs[3] = 0x55u;
    EXPECT_EQ(simulate_llsc(&regs, sc), 0);
    EXPECT_EQ(regs.regs[3], 1u);
    u32 now;
    std::memcpy(&now, pages.host(0x210), 4);
    EXPECT_EQ(now, 0x55u);
    // The link broken (a task switch), or taken by another task: SC fails, writes nothing.
    ll_bit = 0;
    regs.regs[3] = 0x66u;
    EXPECT_EQ(simulate_llsc(&regs, sc), 0);
    EXPECT_EQ(regs.regs[3], 0u);
    ll_task = &other;
    EXPECT_EQ(simulate_llsc(&regs, ll), 0);
    EXPECT_EQ(ll_bit, 0u);
    regs.regs[3] = 0x77u;
    EXPECT_EQ(simulate_llsc(&regs, sc), 0);
    EXPECT_EQ(regs.regs[3], 0u);
    std::memcpy(&now, pages.host(0x210), 4);
    EXPECT_EQ(now, 0x55u);
    // Misaligned, unmapped, outside user space; not LL or SC.
    regs.regs[4] = kUser + 0x201;
    EXPECT_EQ(simulate_llsc(&regs, ll), SIGBUS);
    regs.regs[4] = kHole;
    EXPECT_EQ(simulate_llsc(&regs, ll), SIGSEGV);
    regs.regs[4] = 0x80001000u;
    EXPECT_EQ(simulate_llsc(&regs, ll), SIGSEGV);
    EXPECT_EQ(simulate_llsc(&regs, sc), SIGSEGV);
    EXPECT_EQ(simulate_llsc(&regs, 0x8C830010u), -1);  // lw
    ll_task = nullptr;
  });
}

// --- Coprocessor unusable and the FP paths ----------------------------------------------

// The default coprocessor-2 notifier is registered by the vector set-up, once per program.
void trap_init_once() {
  static bool done;
  if (!done) trap_init();
  done = true;
}

int cu2_stopper(notifier_block*, unsigned long, void*) { return NOTIFY_STOP; }

TEST_F(Traps, CoprocessorUnusable) {
  place(0x100, 0x46000000u);  // add.s
  place(0x104, 0x40026000u);  // mfc0 $2, Status
  place(0x108, 0x48000000u);  // a COP2 move
  run([&] {
    trap_init_once();
    pages.install();  // trap set-up starts the TLB afresh
    mips_fpu_struct& fpu = current->thread.fpu;
    for (u64& r : fpu.fpr) r = 0;
    auto take = [](u32 epc, unsigned ce) {
      current->signals = {};
      pt_regs regs;
      user_frame(&regs, epc, EXCCODE_CPU);
      regs.cp0_cause |= ce << 28;
      do_cpu(&regs);
      EXPECT_EQ(regs.cp0_epc, epc);
      return signals_sent() ? last_signal().si_signo : 0;
    };
    // CU1: the first use gives the thread its initial FP registers; the emulator runs
    // the add.s (and ends its run at the mfc0).
    current->flags &= ~PF_USED_MATH;
    auto take_fp = [](u32 epc, unsigned ce) {
      current->signals = {};
      pt_regs regs;
      user_frame(&regs, epc, EXCCODE_CPU);
      regs.cp0_cause |= ce << 28;
      do_cpu(&regs);
      EXPECT_EQ(regs.cp0_epc, epc + 4);
      return signals_sent() ? last_signal().si_signo : 0;
    };
    EXPECT_EQ(take_fp(kUser + 0x100, 1), 0);
    EXPECT_TRUE(current->flags & PF_USED_MATH);
    for (unsigned i = 1; i < NUM_FPU_REGS; i++) EXPECT_EQ(fpu.fpr[i], 0x7FF800007FF80000ull);
    fpu.fpr[0] = 0x3F800000u;  // 1.0f
    EXPECT_EQ(take_fp(kUser + 0x100, 1), 0);
    EXPECT_EQ(fpu.fpr[0], 0x40000000u) << "not initialised twice: 1 + 1";
    EXPECT_EQ(take(kUser + 0x100, 3), SIGILL);  // MIPS32 without an FPU: COP1X is illegal
    EXPECT_EQ(take(kUser + 0x104, 0), SIGILL);
    EXPECT_EQ(take(kHole, 0), SIGSEGV);
    EXPECT_EQ(take(kUser + 0x108, 2), SIGILL);  // the default notifier
    static notifier_block nb{cu2_stopper, nullptr, 0};
    register_cu2_notifier(&nb);
    EXPECT_EQ(take(kUser + 0x108, 2), 0);
  });
}

TEST_F(Traps, ArithmeticAndFpExceptionSignals) {
  place(0x44, 0xFC000000u);  // no FP instruction
  run([&] {
    pt_regs regs;
    user_frame(&regs, kUser + 0x40, EXCCODE_OV);
    do_ov(&regs);
    EXPECT_EQ(last_signal().si_signo, SIGFPE);
    EXPECT_EQ(last_signal().si_code, FPE_INTOVF);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(last_signal().si_addr), kUser + 0x40);
    struct {
      u32 fcr31;
      int code;
    } const fpe[] = {
        {0x18000, FPE_FLTINV}, {0x0F000, FPE_FLTDIV}, {0x04000, FPE_FLTOVF},
        {0x03000, FPE_FLTUND}, {0x01000, FPE_FLTRES}, {0x00000, 0},
    };
    for (const auto& c : fpe) {
      user_frame(&regs, kUser + 0x44, EXCCODE_FPE);
      do_fpe(&regs, c.fcr31);
      EXPECT_EQ(last_signal().si_signo, SIGFPE) << std::hex << c.fcr31;
      EXPECT_EQ(last_signal().si_code, c.code) << std::hex << c.fcr31;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(last_signal().si_addr), kUser + 0x44);
    }
    // An unimplemented operation goes to the emulator (the word there is no FP
    // instruction).
    current->signals = {};
    user_frame(&regs, kUser + 0x44, EXCCODE_FPE);
    do_fpe(&regs, 0x20000);
    EXPECT_EQ(last_signal().si_signo, SIGILL);
    user_frame(&regs, kUser, EXCCODE_MSAFPE);
    do_msa_fpe(&regs, 0x3F000);
    EXPECT_EQ(last_signal().si_signo, SIGFPE);
    void (*ill[])(pt_regs*) = {do_msa, do_mdmx, do_dsp, do_mt};
    for (auto h : ill) {
      current->signals = {};
      h(&regs);
      EXPECT_EQ(signals_sent(), 1u);
      EXPECT_EQ(last_signal().si_signo, SIGILL);
    }
  });
}

TEST_F(Traps, EmulatorResultsBecomeSignals) {
  run([&] {
    mm_struct mm{ATOMIC_INIT(1)};
    vm_area_struct vma{.start = kUser, .end = kUser + 0x1000, .owner = &mm};
    INIT_LIST_HEAD(&vma.anon_chains);
    ASSERT_EQ(insert_vm_struct(&mm, &vma), 0);
    current->mm = &mm;
    vmacache_flush(current);
    auto addr = [](u32 a) { return reinterpret_cast<void __user*>(static_cast<uintptr_t>(a)); };
    EXPECT_EQ(process_fpemu_return(0, addr(0), 0), 0);
    EXPECT_EQ(signals_sent(), 0u);
    struct {
      int sig;
      u32 addr;
      int code;
    } const cases[] = {
        {SIGSEGV, kUser + 8, SEGV_ACCERR},   // inside a mapping
        {SIGSEGV, kUser - 8, SEGV_MAPERR},   // below it
        {SIGSEGV, kHole, SEGV_MAPERR},       // above every mapping
        {SIGBUS, kUser + 2, BUS_ADRERR},
        {SIGILL, 0, SI_KERNEL},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(process_fpemu_return(c.sig, addr(c.addr), 0), 1);
      EXPECT_EQ(last_signal().si_signo, c.sig);
      EXPECT_EQ(last_signal().si_code, c.code) << std::hex << c.addr;
      if (c.addr) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(last_signal().si_addr), c.addr);
      }
    }
    current->mm = nullptr;
  });
}

// --- Bus errors -------------------------------------------------------------------------

int be_action;
int board_be(pt_regs*, int) { return be_action; }

KERNEL_TEST(TrapsKernel, KernelBusErrorsContinueAtAModuleFixup) {
  static const exception_table_entry table[] = {{0xE0000100u, 0xE0000200u}, {0xE0000300u, 0xE0000400u}};
  mod_arch_specific mod{};
  mod.dbe_start = table;
  mod.dbe_end = table + 2;
  list_add(&mod.dbe_list, &dbe_list);
  pt_regs regs{};
  regs.cp0_cause = EXCCODE_DBE << CAUSEB_EXCCODE;
  regs.cp0_epc = 0xE0000300u;
  do_be(&regs);
  EXPECT_EQ(regs.cp0_epc, 0xE0000400u);
  // In a delay slot the instruction after the branch is looked up.
  regs.cp0_cause |= CAUSEF_BD;
  regs.cp0_epc = 0xE00000FCu;
  do_be(&regs);
  EXPECT_EQ(regs.cp0_epc, 0xE0000200u);
  // A board handler decides: discard leaves the frame alone.
  board_be_handler = board_be;
  be_action = MIPS_BE_DISCARD;
  regs.cp0_cause = EXCCODE_DBE << CAUSEB_EXCCODE;
  regs.cp0_epc = 0xE0000300u;
  do_be(&regs);
  EXPECT_EQ(regs.cp0_epc, 0xE0000300u);
  be_action = MIPS_BE_FIXUP;
  do_be(&regs);
  EXPECT_EQ(regs.cp0_epc, 0xE0000400u);
  board_be_handler = nullptr;
  list_del(&mod.dbe_list);
  // A user-mode bus error is SIGBUS.
  current->signals = {};
  user_frame(&regs, kUser, EXCCODE_IBE);
  LogCapture cap;
  do_be(&regs);
  EXPECT_EQ(last_signal().si_signo, SIGBUS);
  EXPECT_NE(cap.text().find("Instruction bus error, epc == 00400000, ra == aaaaaaaa\n"),
            std::string::npos);
}

// --- Reports ----------------------------------------------------------------------------

TEST_F(Traps, RegisterDump) {
  run([&] {
    pt_regs regs;
    std::memset(&regs, 0, sizeof regs);
    for (unsigned r = 0; r < 32; r++) regs.regs[r] = r;
    regs.hi = 0x20;
    regs.lo = 0x21;
    regs.cp0_status = 0x13;
    regs.cp0_cause = EXCCODE_ADEL << CAUSEB_EXCCODE;
    regs.cp0_badvaddr = 0x1234;
    regs.cp0_epc = kUser;
    LogCapture cap;
    __show_regs(&regs);
    const std::string& t = cap.text();
    for (const char* line : {
             "$ 0   : 00000000 00000001 00000002 00000003\n",
             "$ 4   : 00000004 00000005 00000006 00000007\n",
             "$24   : 00000018 00000019                  \n",
             "$28   : 0000001c 0000001d 0000001e 0000001f\n",
             "Hi    : 00000020\nLo    : 00000021\nepc   : 00400000 ",
             "ra    : 0000001f ",
             "Status: 00000013\tUSER EXL IE \n",
             "Cause : 00000010 (ExcCode 04)\nBadVA : 00001234\n",
             "PrId  : 0002a044 (Broadcom BMIPS4380)\n",
         })
      EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    EXPECT_EQ(t.find("CPU: 0 PID: 1 Comm: ktest"), 0u) << t;
    cap.clear();
    regs.cp0_status = 0x0000FF08;
    regs.cp0_cause = EXCCODE_RI << CAUSEB_EXCCODE;
    __show_regs(&regs);
    EXPECT_NE(cap.text().find("Status: 0000ff08\tSUPERVISOR \nCause : 00000028 (ExcCode 0a)\nPrId"),
              std::string::npos) << cap.text();
  });
}

TEST_F(Traps, CodeAndStackDumps) {
  for (u32 i = 0; i < 9; i++) place(0x100 + 4 * i, 0x1000 + i);
  for (u32 i = 0; i < 0x40; i++) place(0xF00 + 4 * i, i);
  place(0x80, 0x1000);
  run([&] {
    LogCapture cap;
    // The dump is a line in pieces: the line end after it lets the log print it.
    show_code(reinterpret_cast<unsigned int __user*>(kUser + 0x10C));
    pr_cont("\n");
    EXPECT_EQ(cap.text(), "Code: 00001000  00001001  00001002 <00001003> 00001004  00001005  "
                          "00001006  00001007  00001008 \n");
    cap.clear();
    show_code(reinterpret_cast<unsigned int __user*>(kUser + 0x101));  // 16-bit instructions
    pr_cont("\n");
    EXPECT_NE(cap.text().find("Code: 0000  0000  0000 <1000> 0000  1001  0000  1002  0000 "),
              std::string::npos) << cap.text();
    cap.clear();
    show_code(reinterpret_cast<unsigned int __user*>(kHole - 4));  // kHole + 4 unreadable
    EXPECT_NE(cap.text().find("Code: 0000003c  0000003d  0000003e <0000003f> (Bad address in epc)\n"),
              std::string::npos) << cap.text();

    // A user frame: at most 40 stack words, then the raw trace until the stack is
    // unreadable.
    pt_regs regs;
    user_frame(&regs, kUser + 0x10C, EXCCODE_RI);
    regs.regs[29] = kUser + 0xF00;
    cap.clear();
    show_registers(&regs);
    const std::string& t = cap.text();
    EXPECT_NE(t.find("Process ktest (pid: 1, threadinfo="), std::string::npos) << t;
    EXPECT_NE(t.find(", tls=00000000)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Modules linked in:\n"), std::string::npos) << t;
    std::string stack = "Stack :";
    for (u32 i = 0; i < 40; i++) {
      if (i && i % 8 == 0) stack += "\n       ";
      char w[16];
      std::snprintf(w, sizeof w, " %08x", i);
      stack += w;
    }
    stack += "\n        ...\nCall Trace: (Bad stack address)\nCode: 00001000 ";
    EXPECT_NE(t.find(stack), std::string::npos) << t;
    EXPECT_NE(t.find("<00001003>"), std::string::npos) << t;
    cap.clear();
    regs.regs[29] = kHole + 0x10;
    show_registers(&regs);
    EXPECT_NE(cap.text().find("Stack : (Bad stack address)\nCall Trace:"), std::string::npos)
        << cap.text();
  });
}

// A console that copies the kernel log to stderr, where death tests look for it.
void stderr_write(console*, const char* s, unsigned n) { log_to_stderr(s, n); }
console stderr_console;
void log_to_stderr() {
  stderr_console = console{};
  stderr_console.write = stderr_write;
  stderr_console.flags = CON_ENABLED;
  register_console(&stderr_console);
}

// A kernel-mode trap of the given instruction, in kernel context on a board of its own
// that ends the process when the kernel stops.
template <typename F>
void kernel_trap(u32 insn, u32 exccode, F handler) {
  static u32 code[16];
  code[8] = insn;
  KernelEnv env;
  env.exit_on_kernel_stop();
  env.run([&] {
    cpu_probe();
    log_to_stderr();
    pt_regs regs;
    std::memset(&regs, 0, sizeof regs);
    regs.regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    regs.cp0_status = ST0_CU0 | ST0_EXL;
    regs.cp0_cause = exccode << CAUSEB_EXCCODE;
    regs.cp0_epc = static_cast<u32>(reinterpret_cast<uintptr_t>(&code[8]));
    handler(&regs);
  });
  std::exit(100);
}

TEST(TrapsDeathTest, KernelModeTrapsDie) {
  krevo_test::set_death_test_style();
  // The task ends with SIGSEGV after the report.
  EXPECT_EXIT(kernel_trap(0x0007000Du, EXCCODE_BP, do_bp), ::testing::ExitedWithCode(SIGSEGV),
              "Break instruction in kernel code\\[#1\\]:\n.*\nStatus: 10000002\tKERNEL EXL \n"
              "(.|\n)*Code: 00000000  00000000  00000000 <0007000d> 00000000 ");
  EXPECT_EXIT(kernel_trap(0x000C000Du, EXCCODE_BP, do_bp), ::testing::ExitedWithCode(SIGSEGV),
              "Kernel bug detected\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0x000001B4u, EXCCODE_TR, do_tr), ::testing::ExitedWithCode(SIGSEGV),
              "Trap instruction in kernel code\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0x7C03183Bu, EXCCODE_RI, do_ri), ::testing::ExitedWithCode(SIGSEGV),
              "Reserved instruction in kernel code\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_OV, do_ov), ::testing::ExitedWithCode(SIGSEGV),
              "Integer overflow\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_CPU, do_cpu), ::testing::ExitedWithCode(SIGSEGV),
              "do_cpu invoked from kernel context!\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_DBE, do_be), ::testing::ExitedWithCode(SIGSEGV),
              "Data bus error, epc == [0-9a-f]{8}, ra == 00000000\n(.|\n)*Oops\\[#1\\]");
}

TEST(TrapsDeathTest, WhatDieEndsWith) {
  krevo_test::set_death_test_style();
  // A die notifier that consumes the oops: the task ends with code 0.
  EXPECT_EXIT(kernel_trap(0, EXCCODE_OV,
                          [](pt_regs* regs) {
                            static notifier_block nb{stopper, nullptr, 0};
                            stop_event = DIE_OOPS;
                            register_die_notifier(&nb);
                            do_ov(regs);
                          }),
              ::testing::ExitedWithCode(0), "Integer overflow\\[#1\\]");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_OV,
                          [](pt_regs* regs) {
                            panic_on_oops = 1;
                            do_ov(regs);
                          }),
              ::testing::ExitedWithCode(1), "Kernel panic - not syncing: Fatal exception\n");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_OV,
                          [](pt_regs* regs) {
                            preempt_count_add(0x10000);  // in a hard interrupt
                            do_ov(regs);
                          }),
              ::testing::ExitedWithCode(1), "Fatal exception in interrupt");
}

TEST(TrapsDeathTest, ExceptionsThatPanic) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(kernel_trap(0, 17, do_reserved), ::testing::ExitedWithCode(1),
              "Cause : 00000044 \\(ExcCode 11\\)\n(.|\n)*"
              "Caught reserved exception 17 - should not happen.");
  EXPECT_EXIT(kernel_trap(0, EXCCODE_MCHECK, do_mcheck), ::testing::ExitedWithCode(1),
              "Caught Machine Check exception - not caused by multiple matching entries");
  EXPECT_EXIT(kernel_trap(0, 16, [](pt_regs*) { do_ftlb(); }), ::testing::ExitedWithCode(1),
              "FTLB error exception\nCache error exception:\n(.|\n)*Decoded c0_cacheerr: primary "
              "cache fault in insn reference.\nError bits: \nIDX: 0x00000000\n(.|\n)*"
              "Can't handle the cache error!");
  EXPECT_EXIT(kernel_trap(0, 0, [](pt_regs*) { set_vi_handler(1, 0); }),
              ::testing::ExitedWithCode(1), "Kernel bug detected");
}

// --- Vectors and per-processor set-up ------------------------------------------------------

TEST(TrapsVectors, InterruptVectorJumpsToItsHandler) {
  KernelEnv env;
  u32* vec = static_cast<u32*>(env.board().ram_ptr(0x200));
  env.run([&] {
    cpu_probe();
    unsigned long before = exception_handlers[0];
    EXPECT_EQ(set_except_vector(0, 0x80001000ul), before);
    EXPECT_EQ(exception_handlers[0], 0x80001000ul);
    EXPECT_EQ(vec[0], 0x08000400u);  // j 0x80001000
    EXPECT_EQ(vec[1], 0u);
    EXPECT_EQ(set_except_vector(0, 0xE0123458ul), 0x80001000ul);
    const u32 far[] = {0x3C1AE012u, 0x375A3458u, 0x03400008u, 0u};  // lui/ori k0; jr k0; nop
    for (int i = 0; i < 4; i++) EXPECT_EQ(vec[i], far[i]) << i;
    set_except_vector(0, before);
  });
}

TEST(TrapsVectors, PerProcessorSetUp) {
  KernelEnv env;
  u32 status[2], cause[2], context[2];
  auto cpu = [&](unsigned n) {
    return [&, n] {
      cpu_probe();
      write_c0_status(read_c0_status() | ST0_BEV | ST0_CU1 | (1u << 7));
      per_cpu_trap_init(n == 0);
      status[n] = read_c0_status();
      cause[n] = read_c0_cause();
      context[n] = read_c0_context();
    };
  };
  env.run_both(cpu(0), cpu(1));
  for (unsigned n = 0; n < 2; n++) {
    EXPECT_EQ(status[n] & (ST0_CU0 | ST0_CU1 | ST0_BEV | (1u << 7)), ST0_CU0) << n;
    EXPECT_TRUE(cause[n] & CAUSEF_IV) << n;
    EXPECT_EQ(context[n], n << 25);
    EXPECT_EQ(cpu_data[n].asid_cache, 0x100u);
  }
  EXPECT_EQ(cp0_compare_irq, 7);
  EXPECT_EQ(cp0_perfcount_irq, -1);
  EXPECT_EQ(hwrena, 0u);  // before release 6 every RDHWR traps
}

TEST(TrapsVectors, BootOptions) {
  KernelEnv env;
  env.run([] {
    LogCapture cap;
    char empty[] = "";
    EXPECT_EQ(set_rdhwr_noopt(empty), 1);
    EXPECT_EQ(rdhwr_noopt, 1);
    EXPECT_EQ(ulri_disable(empty), 1);
    EXPECT_EQ(noulri, 1);
    EXPECT_EQ(cap.text(), "Disabling ulri\n");
    EXPECT_EQ(set_raw_show_trace(empty), 1);
    EXPECT_EQ(raw_show_trace, 1);
    EXPECT_EQ(nol1parity(empty), 1);
    EXPECT_EQ(nol2parity(empty), 1);
    rdhwr_noopt = noulri = raw_show_trace = 0;
  });
}

}  // namespace

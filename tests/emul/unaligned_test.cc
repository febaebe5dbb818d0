// Misaligned accesses: a user program takes its address errors through the kernel's
// entry (signals before sysmips turns emulation on, the emulated values and stores after,
// one in a jal's delay slot; and its first FP instruction through the lazy-FP trap), and
// built frames cover the rest of the table: the 64-bit
// and FP accesses, faults and bus errors, the controls, and kernel-mode frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_errno_off.h"
#include "user_task.h"
#include "user_pages.h"
#include "log_capture.h"
#include "kernel_memory.h"
#include <krevo/debugfs.h>
#include <krevo/kernel.h>
#include <krevo/signal.h>
#include "asm/bmips.h"
#include "asm/branch.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/extable.h"
#include "asm/unaligned.h"
#include "../support/queued_signals.h"

using namespace krevo;
using krevo_test::KernelEnv;
using krevo_test::Page;
using krevo_test::UserExit;
using krevo_test::UserPages;
using krevo_test::UserTask;

namespace {

constexpr unsigned kBreak = 9;
constexpr u32 kBuf = 0x01000000u;  // the program's data buffer (user address, aligned)

u32 g_landing;

// The address-error and coprocessor-unusable entries of the program runs: the kernel's
// stub, and a task that was sent a signal continues at the landing break (signal frames
// are not the subject here).
void landing_gate(u32) {
  unsigned before = krevo_test::queued_count(current);
  switch ((read_c0_cause() >> 2) & 0x1F) {
    case EXCCODE_ADES: handle_ades(); break;
    case EXCCODE_CPU: handle_cpu(); break;
    default: handle_adel(); break;
  }
  if (krevo_test::queued_count(current) != before) hw_get_regs()->pc = g_landing;
}

class UnalignedProgram : public ::testing::Test {
 protected:
  UnalignedProgram() : env_(UserTask::board()), task_(env_) {}

  template <class Fn>
  void kernel(Fn&& fn) {
    env_.run([&] {
      cpu_probe();
      task_.install();
      img_ = task_.load(std::string(KREVO_EMUL_PROGS) + "/u_unaligned.elf");
      g_landing = img_.sym("u_signalled");
      u32 gate = UserTask::addr(reinterpret_cast<const void*>(&landing_gate));
      hw_bind_gate(gate, landing_gate);
      exception_handlers[EXCCODE_ADEL] = gate;
      exception_handlers[EXCCODE_ADES] = gate;
      exception_handlers[EXCCODE_CPU] = gate;
      krevo::flush_signals(current);
      fn();
    });
  }
  UserExit run(const char* entry) {
    pt_regs r{};
    r.regs[16] = kBuf;
    r.regs[17] = 0xA1B2C3D4u;
    r.regs[18] = 0x11223344u;
    r.regs[29] = 0x01F00000u;
    return task_.run(img_.sym(entry), r);
  }
  u8* buf(u32 off) { return static_cast<u8*>(task_.user_ptr(kBuf + off)); }

  KernelEnv env_;
  UserTask task_;
  cputest::ElfImage img_;
};

TEST_F(UnalignedProgram, SigbusUntilSysmipsThenEmulated) {
  kernel([&] {
    static const u8 bytes[16] = {0x00, 0x80, 0xFF, 0x00, 0x00, 0x10, 0x20, 0x30,
                                 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0};
    std::memcpy(buf(0), bytes, sizeof bytes);

    // Without emulation the task gets SIGBUS.
    unsigned before = unaligned_instructions;
    UserExit e = run("u_lw");
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.epc, g_landing);
    EXPECT_TRUE(sigismember_pending(task_.ti()->task, SIGBUS));
    EXPECT_EQ(unaligned_instructions, before);

    // sysmips(7, 1, 0), then every kind of access.
    krevo::flush_signals(task_.ti()->task);
    e = run("u_emulated");
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.epc, img_.sym("u_jal_target")) << "the jal's delay slot was emulated and the jump made";
    EXPECT_EQ(krevo_test::queued_count(task_.ti()->task), 0u);
    EXPECT_EQ(e.regs.gpr[8], 0xFFFFFF80u);   // lh of 0x80 0xFF
    EXPECT_EQ(e.regs.gpr[9], 0x0000FF80u);   // lhu
    EXPECT_EQ(e.regs.gpr[10], 0x40302010u);  // lw at 5
    EXPECT_EQ(e.regs.gpr[12], 0x80706050u);  // lw at 9 in the delay slot
    EXPECT_EQ(e.regs.gpr[31], img_.sym("u_jal") + 8);
    const u8 half[2] = {0xD4, 0xC3};
    EXPECT_EQ(std::memcmp(buf(17), half, 2), 0);
    const u8 word[4] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(buf(22), word, 4), 0);
    EXPECT_EQ(*buf(16), 0x00);  // neighbours untouched
    EXPECT_EQ(*buf(19), 0x00);
    EXPECT_EQ(*buf(21), 0x00);
    EXPECT_EQ(*buf(26), 0x00);
    EXPECT_EQ(unaligned_instructions, before + 6);
  });
}

// A first FP instruction goes through the lazy-FP trap, which creates the thread's FP
// context; the emulator then runs it.
TEST_F(UnalignedProgram, FirstFpInstructionCreatesTheContext) {
  kernel([&] {
    task_struct* t = task_.ti()->task;
    t->flags &= ~PF_USED_MATH;
    for (u64& r : t->thread.fpu.fpr) r = 0;
    UserExit e = run("u_fp_first");
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.epc, img_.sym("u_fp_first") + 4);
    EXPECT_EQ(e.regs.gpr[8], static_cast<u32>(FP_CTX_INIT >> 32)) << "mfc1 of f2";
    EXPECT_TRUE(t->flags & PF_USED_MATH);
    for (u64 r : t->thread.fpu.fpr) EXPECT_EQ(r, FP_CTX_INIT);
    EXPECT_EQ(t->thread.fpu.fcr31, boot_cpu_data().fpu_csr31);
  });
}

// --- Built frames -------------------------------------------------------------------

constexpr u32 kUser = UserPages::kBase;
constexpr u32 kHole = kUser + 0x1000;

u32 i_type(u32 op, u32 rs, u32 rt, s32 off) {
  return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<u32>(off) & 0xFFFF);
}

void ade_frame(pt_regs* regs, u32 epc, u32 badvaddr, bool user = true) {
  std::memset(regs, 0, sizeof *regs);
  regs->cp0_epc = epc;
  regs->cp0_badvaddr = badvaddr;
  regs->cp0_status = user ? (ST0_UM | ST0_EXL) : ST0_EXL;
  regs->cp0_cause = EXCCODE_ADEL << CAUSEB_EXCCODE;
}

class UnalignedFrames : public ::testing::Test {
 protected:
  void place(u32 off, u32 insn) { std::memcpy(pages.host(off), &insn, 4); }
  template <typename F>
  void run(F fn) {
    pages.run_with_user_limit([&] {
      cpu_probe();
      set_ti_thread_flag(current_thread_info(), TIF_FIXADE);
      krevo::flush_signals(current);
      current->flags &= ~PF_USED_MATH;
      fn();
      clear_ti_thread_flag(current_thread_info(), TIF_FIXADE);
      unaligned_action = UNALIGNED_ACTION_QUIET;
    });
  }
  KernelEnv env;
  UserPages pages{env, {Page::Mapped, Page::Hole}};
};

// The outcomes other than emulation, by instruction and address.
TEST_F(UnalignedFrames, SignalsByInstructionAndAddress) {
  struct Case {
    const char* what;
    u32 insn;
    u32 badvaddr;
    int sig;
  };
  const Case cases[] = {
      {"sd", i_type(0x3F, 4, 5, 1), kUser + 0x801, SIGILL},
      {"ld", i_type(0x37, 4, 5, 1), kUser + 0x801, SIGILL},
      {"lwu", i_type(0x27, 4, 5, 1), kUser + 0x801, SIGILL},
      {"ll", i_type(0x30, 4, 5, 1), kUser + 0x801, SIGILL},
      {"sc", i_type(0x38, 4, 5, 1), kUser + 0x801, SIGBUS},
      {"lld", i_type(0x34, 4, 5, 1), kUser + 0x801, SIGBUS},
      {"lw into the hole", i_type(0x23, 4, 5, 1), kHole + 1, SIGSEGV},
      {"sw into the hole", i_type(0x2B, 4, 5, 1), kHole + 1, SIGSEGV},
      {"lw across the user limit", i_type(0x23, 4, 5, 1), 0x7FFFFFFEu, SIGBUS},
  };
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) place(0x100 + 4 * i, cases[i].insn);
  run([&] {
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what);
      krevo::flush_signals(current);
      unsigned before = unaligned_instructions;
      pt_regs regs;
      u32 epc = kUser + 0x100 + 4 * i;
      ade_frame(&regs, epc, c.badvaddr);
      regs.regs[31] = 0x1234;
      do_ade(&regs);
      ASSERT_EQ(krevo_test::queued_count(current), 1u);
      EXPECT_EQ(krevo_test::last_queued(current).si_signo, c.sig);
      EXPECT_EQ(regs.cp0_epc, epc);
      EXPECT_EQ(unaligned_instructions, before);
      EXPECT_EQ(regs.regs[31], 0x1234u);
    }
  });
}

// A misaligned fetch, a task without emulation and the "signal" action give SIGBUS; the
// "show" action prints the registers and emulates.
TEST_F(UnalignedFrames, ControlsAndFetches) {
  place(0x100, i_type(0x23, 4, 5, 1));  // lw a1, 1(a0)
  std::memcpy(pages.host(0x801), "\x01\x02\x03\x04", 4);
  run([&] {
    pt_regs regs;
    ade_frame(&regs, kUser + 0x102, kUser + 0x102);  // the fetch itself
    do_ade(&regs);
    EXPECT_EQ(krevo_test::last_queued(current).si_signo, SIGBUS);

    clear_ti_thread_flag(current_thread_info(), TIF_FIXADE);
    krevo::flush_signals(current);
    ade_frame(&regs, kUser + 0x100, kUser + 0x801);
    do_ade(&regs);
    EXPECT_EQ(krevo_test::last_queued(current).si_signo, SIGBUS);
    set_ti_thread_flag(current_thread_info(), TIF_FIXADE);

    unaligned_action = UNALIGNED_ACTION_SIGNAL;
    krevo::flush_signals(current);
    do_ade(&regs);
    EXPECT_EQ(krevo_test::last_queued(current).si_signo, SIGBUS);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x100);

    // A delay slot past the end of user space is not read from the kernel's memory.
    unaligned_action = UNALIGNED_ACTION_QUIET;
    krevo::flush_signals(current);
    ade_frame(&regs, 0x7FFFFFFCu, 0x80000000u);
    regs.cp0_cause |= CAUSEF_BD;
    do_ade(&regs);
    EXPECT_EQ(krevo_test::last_queued(current).si_signo, SIGSEGV);
    EXPECT_EQ(regs.cp0_epc, 0x7FFFFFFCu);

    ade_frame(&regs, kUser + 0x100, kUser + 0x801);
    unaligned_action = UNALIGNED_ACTION_SHOW;
    krevo::flush_signals(current);
    LogCapture log;
    do_ade(&regs);
    EXPECT_EQ(krevo_test::queued_count(current), 0u);
    EXPECT_EQ(regs.regs[5], 0x04030201u);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x104);
    EXPECT_NE(log.text().find("epc   : "), std::string::npos);
  });
}

// FP loads and stores go to the platform's FP access on the thread's own context, which
// a first use creates.
TEST_F(UnalignedFrames, FpAccessesReachThePlatformRoutine) {
  place(0x100, (0x31u << 26) | (4u << 21) | (3u << 16) | 1);  // lwc1 $f3, 1(a0)
  place(0x104, (0x3Du << 26) | (4u << 21) | (2u << 16) | 9);  // sdc1 $f2, 9(a0)
  std::memcpy(pages.host(0x801), "\x11\x22\x33\x44", 4);
  run([&] {
    int before = atomic_read(&brcm_unaligned_fp_count);
    pt_regs regs;
    ade_frame(&regs, kUser + 0x100, kUser + 0x801);
    do_ade(&regs);
    EXPECT_EQ(krevo_test::queued_count(current), 0u);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x104);
    EXPECT_TRUE(current->flags & PF_USED_MATH);
    EXPECT_EQ(current->thread.fpu.fpr[2], 0x4433221100000000ull | (FP_CTX_INIT & 0xFFFFFFFFull));

    ade_frame(&regs, kUser + 0x104, kUser + 0x809);
    regs.cp0_cause = EXCCODE_ADES << CAUSEB_EXCCODE;
    do_ade(&regs);
    EXPECT_EQ(regs.cp0_epc, kUser + 0x108);
    u64 stored;
    std::memcpy(&stored, pages.host(0x809), 8);
    EXPECT_EQ(stored, current->thread.fpu.fpr[2]);
    EXPECT_EQ(atomic_read(&brcm_unaligned_fp_count), before + 2);
  });
}

// Kernel-mode frames (interpreted kernel code): emulated under the kernel address limit,
// also in a delay slot, and the address limit is restored.
KERNEL_TEST(UnalignedKernel, KernelFramesAreEmulated) {
  cpu_probe();
  u32* code = static_cast<u32*>(krevo_test::arena_alloc(16));
  u8* data = static_cast<u8*>(krevo_test::arena_alloc(16));
  const u8 bytes[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0x77, 0x66, 0x55, 0x44};
  std::memcpy(data, bytes, 8);
  code[0] = 0x10000003u;             // b +3 (beq $0, $0)
  code[1] = i_type(0x21, 4, 6, 1);   // lh a2, 1(a0) in its delay slot
  u32 base = UserTask::addr(code);
  set_fs(USER_DS);
  pt_regs regs;
  ade_frame(&regs, base, UserTask::addr(data + 1), false);
  regs.cp0_cause |= CAUSEF_BD;
  do_ade(&regs);
  EXPECT_EQ(regs.regs[6], 0xFFFFADBEu);
  EXPECT_EQ(regs.cp0_epc, base + 16);
  EXPECT_EQ(get_fs(), USER_DS);
  set_fs(KERNEL_DS);
}

// With the "signal" action a kernel-mode unaligned access ends in an oops.
void stderr_write(console*, const char* s, unsigned n) { std::fwrite(s, 1, n, stderr); }
console stderr_console;

// A kernel-mode address error on interpreted kernel code (the instruction in a static of
// the image), in a process that ends when the kernel stops. `badvaddr` 0 names the
// second byte of a user run whose first page is a hole.
void kernel_ade(u32 insn, u32 badvaddr, u32 action) {
  static u32 code[16];
  code[8] = insn;
  KernelEnv env;
  UserPages pages{env, {Page::Hole, Page::Mapped}};
  env.exit_on_kernel_stop();
  env.run([&] {
    cpu_probe();
    sort_main_extable();
    pages.install();
    stderr_console = console{};
    stderr_console.write = stderr_write;
    register_console(&stderr_console);
    unaligned_action = action;
    pt_regs regs;
    ade_frame(&regs, UserTask::addr(&code[8]), badvaddr ? badvaddr : kUser + 1, false);
    regs.regs[29] = UserTask::addr(__builtin_frame_address(0));
    do_ade(&regs);
  });
  std::exit(100);
}

TEST(UnalignedKernelDeathTest, KernelOutcomesEndInAnOops) {
  krevo_test::set_death_test_style();
  u32 lw = i_type(0x23, 4, 5, 1), sd = i_type(0x3F, 4, 5, 1);
  EXPECT_EXIT(kernel_ade(lw, 0x80100201u, UNALIGNED_ACTION_SIGNAL), ::testing::ExitedWithCode(SIGSEGV),
              "Kernel unaligned instruction access\\[#1\\]");
  EXPECT_EXIT(kernel_ade(sd, 0x80100201u, UNALIGNED_ACTION_QUIET), ::testing::ExitedWithCode(SIGSEGV),
              "Unhandled kernel unaligned access or invalid instruction\\[#1\\]");
  // A byte access that faults, at an instruction with no fix-up: in user memory, and at a
  // kernel address nothing backs (the register window).
  EXPECT_EXIT(kernel_ade(lw, 0, UNALIGNED_ACTION_QUIET), ::testing::ExitedWithCode(SIGSEGV),
              "Unhandled kernel unaligned access\\[#1\\]");
  EXPECT_EXIT(kernel_ade(lw, 0x90000001u, UNALIGNED_ACTION_QUIET), ::testing::ExitedWithCode(SIGSEGV),
              "Unhandled kernel unaligned access\\[#1\\]");
}

// A kernel frame resumes at the fix-up of its faulting instruction, when it has one.
KERNEL_TEST(UnalignedKernel, FixupOfTheFaultingInstruction) {
  sort_main_extable();
  ASSERT_LT(__start___ex_table, __stop___ex_table);
  const exception_table_entry& e = __start___ex_table[0];
  pt_regs regs{};
  regs.cp0_epc = e.insn;
  EXPECT_EQ(fixup_exception(&regs), 1);
  EXPECT_EQ(regs.cp0_epc, e.fixup);
  regs.cp0_epc = e.insn - 4;
  regs.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(fixup_exception(&regs), 1) << "the instruction in the delay slot";
  EXPECT_EQ(regs.cp0_epc, e.fixup);
  regs.cp0_epc = 0x80100000u;
  regs.cp0_cause = 0;
  EXPECT_EQ(fixup_exception(&regs), 0);
  EXPECT_EQ(regs.cp0_epc, 0x80100000u);
}

// The debug files need the architecture's directory.
KERNEL_TEST(UnalignedKernel, DebugFiles) {
  dentry* saved = mips_debugfs_dir;
  mips_debugfs_dir = nullptr;
  EXPECT_EQ(debugfs_unaligned(), -ENODEV);
  mips_debugfs_dir = debugfs_create_dir("mips", nullptr);
  EXPECT_EQ(debugfs_unaligned(), 0);
  mips_debugfs_dir = saved;
}

}  // namespace

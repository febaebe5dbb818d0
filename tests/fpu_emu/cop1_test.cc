// The COP1 emulator on built frames: runs of transfers in one call, the control registers,
// branches on the condition codes with their delay slots, branches before an FP
// instruction in a delay slot, the architecture gates, bad memory and fetches.
#include <string>

#include "fpu_emu_support.h"
#include <krevo/cpumask.h>
#include <krevo/debugfs.h>
#include "asm/bootinfo.h"

using namespace krevo;
using namespace fpuemu_test;

namespace {

class Cop1 : public EmuPages {};

TEST_F(Cop1, RunOfTransfersInOneCall) {
  run([&] {
    place(kCode, {mtc1(T0, 0), mtc1(T1, 1), kNop, swc1(1, S0, 0), sdc1(0, S0, 8), lwc1(3, S0, 0),
                  ldc1(4, S0, 8), mfc1(T2, 3), mfc1(ZERO, 4), cfc1(T3, 31), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    r.regs[T0] = 0x11223344u;
    r.regs[T1] = 0xA5A5F00Du;
    r.regs[S0] = kData;
    ctx().fcr31 = 0x00000003u;
    Stats before;
    ASSERT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, kCode + 10 * 4) << "the run ends at the integer instruction";
    EXPECT_EQ(ctx().fpr[0], 0xA5A5F00D11223344ull) << "f1 is the upper half of slot 0";
    EXPECT_EQ(ctx().fpr[4], 0xA5A5F00D11223344ull);
    EXPECT_EQ(static_cast<u32>(ctx().fpr[2] >> 32), 0xA5A5F00Du) << "f3 is the upper half of slot 2";
    EXPECT_EQ(data_word(0), 0xA5A5F00Du);
    EXPECT_EQ(data_word(8), 0x11223344u);
    EXPECT_EQ(data_word(12), 0xA5A5F00Du);
    EXPECT_EQ(r.regs[T2], 0xA5A5F00Du);
    EXPECT_EQ(r.regs[ZERO], 0u);
    EXPECT_EQ(r.regs[T3], 3u);
    // Counted: the nine FP instructions and the integer one that ends the run, not the NOP.
    EXPECT_EQ(before.delta(kEmulated), 10u);
    EXPECT_EQ(before.delta(kLoads), 2u);
    EXPECT_EQ(before.delta(kStores), 2u);
    EXPECT_EQ(before.delta(kErrors), 0u);
  });
}

// CFC1 and CTC1 of every control register.
TEST_F(Cop1, ControlRegisters) {
  run([&] {
    struct Case {
      u32 reg, fcsr, written, fcsr_after, read_after;
    } cases[] = {
        // FCCR: condition codes 7..1 at bits 7..1, code 0 at bit 0.
        {25, 0x00000003u, 0x000000FFu, 0xFE800003u, 0xFFu},
        {25, 0xFE800F83u, 0x00000002u, 0x02000F83u, 0x02u},
        // FEXR: cause and flags.
        {26, 0x00000003u, 0xFFFFFFFFu, 0x0003F07Fu, 0x3F07Cu},
        // FENR: enables and rounding mode, FS from bit 2.
        {28, 0x0000007Cu, 0x00000F87u, 0x01000FFFu, 0xF87u},
        {28, 0x01000000u, 0x00000000u, 0x00000000u, 0x0u},
        // An unknown register: nothing changes and it reads 0.
        {5, 0x00000001u, 0xFFFFFFFFu, 0x00000001u, 0u},
    };
    for (const Case& c : cases) {
      place(kCode, {ctc1(T0, c.reg), cfc1(T1, c.reg), cfc1(T2, 31), addu(T0, T0, T0)});
      pt_regs r = frame_at(kCode);
      r.regs[T0] = c.written;
      ctx().fcr31 = c.fcsr;
      EXPECT_EQ(emulate(r), 0) << c.reg;
      EXPECT_EQ(ctx().fcr31, c.fcsr_after) << c.reg;
      EXPECT_EQ(r.regs[T1], c.read_after) << c.reg;
      EXPECT_EQ(r.regs[T2], c.fcsr_after) << c.reg;
    }

    // Register 0 is the processor's implementation word; CTC1 from $0 writes 0.
    place(kCode, {cfc1(T1, 0), ctc1(ZERO, 31), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    ctx().fcr31 = 0x00000F83u;
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(r.regs[T1], boot_cpu_data().fpu_id);
    EXPECT_EQ(ctx().fcr31, 0u);
  });
}

// A cause bit written together with its enable: SIGFPE at once, EPC at the CTC1, and the
// FCSR keeps what was written; the read-only bits keep their values.
TEST_F(Cop1, Ctc1RaisesEnabledCause) {
  run([&] {
    place(kCode, {mtc1(T1, 2), ctc1(T0, 31), mfc1(T2, 2)});
    pt_regs r = frame_at(kCode);
    r.regs[T0] = 0x00008400u;  // divide-by-zero cause and enable
    r.regs[T1] = 7;
    EXPECT_EQ(emulate(r), SIGFPE);
    EXPECT_EQ(r.cp0_epc, kCode + 4);
    EXPECT_EQ(ctx().fcr31, 0x00008400u);
    EXPECT_EQ(r.regs[T2], 0u) << "the run stopped";

    u32 ro = boot_cpu_data().fpu_msk31;
    place(kCode, {ctc1(T0, 31), addu(T0, T0, T0)});
    r = frame_at(kCode);
    r.regs[T0] = 0xFFFFFFFFu & ~0x3F000u;  // everything but the causes
    ctx().fcr31 = 0;
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(ctx().fcr31, (0xFFFFFFFFu & ~0x3F000u) & ~ro);
  });
}

TEST_F(Cop1, BranchesOnConditionCodes) {
  run([&] {
    struct Case {
      const char* what;
      u32 fcsr, branch, slot;
      u32 end_epc;  // where the run ends
      u32 emulated;  // the integer instruction that ends the run counted too
    } cases[] = {
        // Taken with an FP load in the slot: the load is done and the run goes on at the
        // target (an integer instruction ends it there).
        {"bc1t taken, lwc1 in the slot", fpu_cc_bit(0), bc1(0, false, true, 8), lwc1(2, S0, 0),
         kCode + 4 + 32, 3},
        {"bc1f on code 3 taken", fpu_cc_bit(0), bc1(3, false, false, 8), lwc1(2, S0, 0),
         kCode + 4 + 32, 3},
        // Not taken: the slot is the next instruction (emulated on its own).
        {"bc1t not taken", 0, bc1(0, false, true, 8), lwc1(2, S0, 0), kCode + 8, 3},
        // Not taken likely: the slot is skipped.
        {"bc1fl not taken", fpu_cc_bit(5), bc1(5, true, false, 8), lwc1(2, S0, 0), kCode + 8, 2},
        {"bc1tl taken", fpu_cc_bit(7), bc1(7, true, true, 8), lwc1(2, S0, 0), kCode + 4 + 32, 3},
        // A NOP in the slot of a taken branch: no frame.
        {"bc1t taken, nop in the slot", fpu_cc_bit(0), bc1(0, false, true, 8), kNop,
         kCode + 4 + 32, 2},
    };
    for (const Case& c : cases) {
      std::memset(pages_.host(0), 0xFF, 64);  // no NOPs: anything not placed ends the run
      place(kCode, {c.branch, c.slot, addu(T0, T0, T0)});
      place(kCode + 8, {addu(T0, T0, T0)});
      place(kCode + 36, {addu(T0, T0, T0)});
      std::memcpy(pages_.host(kData - kCode), "\x78\x56\x34\x12", 4);
      pt_regs r = frame_at(kCode);
      r.regs[S0] = kData;
      ctx().fcr31 = c.fcsr;
      ctx().fpr[2] = 0;
      Stats before;
      EXPECT_EQ(emulate(r), 0) << c.what;
      EXPECT_EQ(r.cp0_epc, c.end_epc) << c.what;
      EXPECT_FALSE(r.cp0_cause & CAUSEF_BD) << c.what;
      EXPECT_EQ(before.delta(kEmulated), c.emulated) << c.what;
      if (c.slot && c.end_epc != kCode + 8) EXPECT_EQ(ctx().fpr[2], 0x12345678u) << c.what;
      EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE) << c.what;
    }
  });
}

// A taken branch whose slot holds an integer instruction: the instruction goes to a
// delay-slot frame and the run ends with EPC there; the frame's break returns to the target.
TEST_F(Cop1, TakenBranchWithIntegerSlotUsesFrame) {
  run([&] {
    place(kCode, {bc1(0, false, true, 16), addu(T0, T1, T2)});
    pt_regs r = frame_at(kCode);
    ctx().fcr31 = fpu_cc_bit(0);
    Stats before;
    ASSERT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, EMUFRAME_PAGE);
    EXPECT_EQ(current->thread.bd_emu_frame, 0u);
    EXPECT_EQ(current->thread.bd_emu_branch_pc, kCode);
    EXPECT_EQ(current->thread.bd_emu_cont_pc, kCode + 4 + 64);
    EXPECT_EQ(frame_word(0, 0), addu(T0, T1, T2));
    EXPECT_EQ(frame_word(0, 1), BREAK_MATH);
    EXPECT_EQ(before.delta(kEmulated), 1u);

    r.cp0_epc = EMUFRAME_PAGE + 4;
    EXPECT_TRUE(do_dsemulret(&r));
    EXPECT_EQ(r.cp0_epc, kCode + 4 + 64);
    EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE);
    EXPECT_EQ(before.delta(kDsEmul), 1u);
    EXPECT_TRUE(bitmap_empty(current->mm->context.bd_emupage_allocmap, EMUFRAME_COUNT));
  });
}

// Branches in delay slots: a BC1 in another branch's slot, and a BC1 in the slot of a BC1.
TEST_F(Cop1, BranchInDelaySlotIsIllegal) {
  run([&] {
    // Cause.BD: the trap came from the slot of the jr at EPC.
    place(kCode, {r_type(T1, 0, 0, 0x08), bc1(0, false, true, 8)});
    pt_regs r = frame_at(kCode);
    r.cp0_cause |= CAUSEF_BD;
    r.regs[T1] = kCode + 0x100;
    ctx().fcr31 = fpu_cc_bit(0);
    EXPECT_EQ(emulate(r), SIGILL);
    EXPECT_EQ(r.cp0_epc, kCode);

    // A BC1 in the slot of a taken BC1: SIGILL with EPC back at the first branch, so that
    // no slot runs without its branch.
    place(kCode, {bc1(0, false, true, 8), bc1(0, false, true, 8)});
    r = frame_at(kCode);
    EXPECT_EQ(emulate(r), SIGILL);
    EXPECT_EQ(r.cp0_epc, kCode);
    EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE);
  });
}

// An FP instruction in the slot of an integer branch (the trap has Cause.BD set): the
// branch is evaluated, its link written, the instruction emulated, and the run goes on at
// the branch's continuation.
TEST_F(Cop1, FpInstructionInBranchDelaySlot) {
  run([&] {
    constexpr u32 kTarget = kCode + 0x200;
    struct Case {
      const char* what;
      u32 branch;
      u32 t1;
      u32 cont;
      u32 link_reg, link;
    } cases[] = {
        {"beq taken", i_type(0x04, T1, T1, 0x7F), 0, kCode + 4 + 0x1FC, 0, 0},
        {"bne not taken", i_type(0x05, T1, T1, 0x7F), 0, kCode + 8, 0, 0},
        {"bltzal taken", i_type(0x01, T1, 0x10, 0x7F), 0x80000000u, kCode + 4 + 0x1FC, RA, kCode + 8},
        {"bgez not taken", i_type(0x01, T1, 0x01, 0x7F), 0x80000000u, kCode + 8, 0, 0},
        {"blez taken", i_type(0x06, T1, 0, 0x7F), 0, kCode + 4 + 0x1FC, 0, 0},
        {"bgtzl taken", i_type(0x17, T1, 0, 0x7F), 5, kCode + 4 + 0x1FC, 0, 0},
        {"j", (0x02u << 26) | (kTarget >> 2), 0, kTarget, 0, 0},
        {"jal", (0x03u << 26) | (kTarget >> 2), 0, kTarget, RA, kCode + 8},
        {"jalr t2", r_type(T1, 0, T2, 0x09), kTarget, kTarget, T2, kCode + 8},
        {"jr", r_type(T1, 0, 0, 0x08), kTarget, kTarget, 0, 0},
        {"bc1f taken (cc 0 clear)", bc1(0, false, false, 0x7F), 0, kCode + 4 + 0x1FC, 0, 0},
    };
    for (const Case& c : cases) {
      std::memset(pages_.host(0), 0xFF, 0x400);
      place(kCode, {c.branch, mtc1(T0, 6)});
      place(c.cont, {addu(T0, T0, T0)});
      pt_regs r = frame_at(kCode);
      r.cp0_cause |= CAUSEF_BD;
      r.regs[T0] = 0xCAFEF00Du;
      r.regs[T1] = c.t1;
      ctx().fcr31 = 0;
      ctx().fpr[6] = 0;
      EXPECT_EQ(emulate(r), 0) << c.what;
      EXPECT_EQ(r.cp0_epc, c.cont) << c.what;
      EXPECT_FALSE(r.cp0_cause & CAUSEF_BD) << c.what;
      EXPECT_EQ(ctx().fpr[6], 0xCAFEF00Du) << c.what;
      if (c.link_reg) EXPECT_EQ(r.regs[c.link_reg], c.link) << c.what;
    }
    // A trap with BD set whose EPC holds no branch: the instruction at EPC is emulated.
    place(kCode, {mtc1(T0, 6), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    r.cp0_cause |= CAUSEF_BD;
    r.regs[T0] = 1;
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, kCode + 4);
    EXPECT_EQ(ctx().fpr[6], 1u);
  });
}

// The architecture gates: this processor declares none of the levels, so the gated
// instructions are refused; with the levels declared they run.
TEST_F(Cop1, GatedInstructions) {
  run([&] {
    struct Case {
      const char* what;
      u32 insn;
      u32 level;  // an architecture level that opens the gate
    } cases[] = {
        {"dmfc1", cop1(1, T1, 2), MIPS_CPU_ISA_III},
        {"dmtc1", cop1(5, T1, 2), MIPS_CPU_ISA_M64R6},
        {"mfhc1", cop1(3, T1, 2), MIPS_CPU_ISA_M32R6},
        {"mthc1", cop1(7, T1, 2), MIPS_CPU_ISA_M32R6},
        {"lwxc1", (0x13u << 26) | (S0 << 21) | (ZERO << 16) | (2u << 6) | 0x00, MIPS_CPU_ISA_IV},
        {"madd.s", (0x13u << 26) | (2u << 21) | (4u << 16) | (6u << 11) | (8u << 6) | 0x20, MIPS_CPU_ISA_IV},
        {"bc1eqz", (0x11u << 26) | (9u << 21) | (2u << 16) | 4, MIPS_CPU_ISA_M32R6},
        {"cvt.l.s", fp_op(FMT_S, 0, 2, 4, 0x25), MIPS_CPU_ISA_III},
        {"recip.s", fp_op(FMT_S, 0, 2, 4, 0x15), MIPS_CPU_ISA_IV},
        {"sel.s", fp_op(FMT_S, 6, 2, 4, 0x10), MIPS_CPU_ISA_M32R6},
        {"cop1 rs 12", cop1(12, T1, 2), 0},
        {"special other than movci", r_type(T1, T1, T1, 0x21) | 0, 0},
    };
    u32 saved = boot_cpu_data().isa_level;
    ASSERT_EQ(saved & 0x30Eu, 0u) << "this processor declares no gated level";
    for (const Case& c : cases) {
      place(kCode, {c.insn, addu(T0, T0, T0)});
      place(kCode + 0x10, {mtc1(T1, 0), c.insn, addu(T0, T0, T0)});
      pt_regs r = frame_at(kCode);
      r.regs[S0] = kData;
      u32 fcsr = ctx().fcr31 = 0x00000F80u;
      EXPECT_EQ(emulate(r), SIGILL) << c.what;
      EXPECT_EQ(r.cp0_epc, kCode) << c.what;
      EXPECT_EQ(ctx().fcr31, fcsr) << c.what;
      // After an emulated instruction the refusal just ends the run.
      r = frame_at(kCode + 0x10);
      EXPECT_EQ(emulate(r), 0) << c.what;
      EXPECT_EQ(r.cp0_epc, kCode + 0x14) << c.what;
      if (!c.level) continue;
      boot_cpu_data().isa_level = saved | c.level;
      r = frame_at(kCode);
      r.regs[S0] = kData;
      ctx().fcr31 = 0;
      EXPECT_NE(emulate(r), SIGILL) << c.what << " with its level";
      EXPECT_NE(r.cp0_epc, kCode) << c.what << " with its level";
      boot_cpu_data().isa_level = saved;
    }
    // MFHC1 and MTHC1 with release 6: the upper half of slot n.
    boot_cpu_data().isa_level = saved | MIPS_CPU_ISA_M32R6;
    place(kCode, {cop1(7, T0, 3), cop1(3, T1, 3), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    r.regs[T0] = 0x87654321u;
    ctx().fpr[3] = 0x1111111122222222ull;
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(ctx().fpr[3], 0x8765432122222222ull);
    EXPECT_EQ(r.regs[T1], 0x87654321u);
    boot_cpu_data().isa_level = saved;
  });
}

// Loads and stores beyond the user limit and into the hole; fetches that fail.
TEST_F(Cop1, BadMemory) {
  run([&] {
    struct Case {
      const char* what;
      u32 insn, base;
      int sig;
      u32 addr;
    } cases[] = {
        {"lwc1 of the last two bytes below the limit", lwc1(2, S0, 0), 0x7FFFFFFEu, SIGBUS, 0x7FFFFFFEu},
        {"ldc1 across the limit", ldc1(2, S0, 0), 0x7FFFFFFCu, SIGBUS, 0x7FFFFFFCu},
        {"swc1 to kernel space", swc1(2, S0, 4), 0x80000000u, SIGBUS, 0x80000004u},
        {"sdc1 at the limit", sdc1(2, S0, -8), 0x80000000u, SIGBUS, 0x7FFFFFF8u},
        {"lwc1 from the hole", lwc1(2, S0, 0x10), kHole, SIGSEGV, kHole + 0x10},
        {"ldc1 from the hole", ldc1(2, S0, 0), kHole, SIGSEGV, kHole},
        {"swc1 to the hole", swc1(2, S0, 0), kHole, SIGSEGV, kHole},
        {"sdc1 to the hole", sdc1(2, S0, -4), kHole + 4, SIGSEGV, kHole},
    };
    for (const Case& c : cases) {
      place(kCode, {c.insn});
      pt_regs r = frame_at(kCode);
      r.regs[S0] = c.base;
      ctx().fpr[2] = 0x0123456789ABCDEFull;
      Stats before;
      void __user* fault = nullptr;
      EXPECT_EQ(emulate(r, &fault), c.sig) << c.what;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(fault), c.addr) << c.what;
      EXPECT_EQ(r.cp0_epc, kCode) << c.what;
      EXPECT_EQ(ctx().fpr[2], 0x0123456789ABCDEFull) << c.what;
      EXPECT_EQ(before.delta(kErrors), 1u) << c.what;
    }
    // Fetching: EPC + 8 beyond the limit, and a fetch from the hole.
    for (u32 epc : {0x7FFFFFFCu, kHole}) {
      pt_regs r = frame_at(epc);
      Stats before;
      void __user* fault = nullptr;
      EXPECT_EQ(emulate(r, &fault), SIGBUS) << std::hex << epc;
      EXPECT_EQ(fault, nullptr);
      EXPECT_EQ(before.delta(kErrors), 1u);
    }
  });
}

// MOVF/MOVT of general registers, $0 among the destinations.
TEST_F(Cop1, ConditionalMoveOfGeneralRegisters) {
  run([&] {
    place(kCode, {movci(T1, T0, 2, true), movci(T2, T0, 2, false), movci(ZERO, T0, 2, true),
                  movci(T3, T0, 0, false), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    r.regs[T0] = 42;
    ctx().fcr31 = fpu_cc_bit(2);
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, kCode + 16);
    EXPECT_EQ(r.regs[T1], 42u);
    EXPECT_EQ(r.regs[T2], 0u);
    EXPECT_EQ(r.regs[ZERO], 0u);
    EXPECT_EQ(r.regs[T3], 42u);
  });
}

// A backward branch ends the run after its slot; a NOP after an FP instruction does not.
TEST_F(Cop1, BackwardBranchEndsTheRun) {
  run([&] {
    place(kCode, {mtc1(T0, 2), kNop, mtc1(T0, 4), bc1(0, false, true, -4), mtc1(T0, 8)});
    pt_regs r = frame_at(kCode);
    r.regs[T0] = 9;
    ctx().fcr31 = fpu_cc_bit(0);
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, kCode);
    EXPECT_EQ(ctx().fpr[2], 9u);
    EXPECT_EQ(ctx().fpr[4], 9u);
    EXPECT_EQ(ctx().fpr[8], 9u);
  });
}

}  // namespace

namespace {

// The counters' files: one per counter under "fpuemustats", each showing the sum over the
// processors.
KERNEL_TEST(FpuEmuStats, Files) {
  dentry* saved = mips_debugfs_dir;
  mips_debugfs_dir = nullptr;
  EXPECT_EQ(debugfs_fpuemu(), -ENODEV);
  mips_debugfs_dir = saved ? saved : debugfs_create_dir("mips", nullptr);
  ASSERT_EQ(debugfs_fpuemu(), 0);
  dentry* dir = debugfs_lookup("fpuemustats", mips_debugfs_dir);
  ASSERT_NE(dir, nullptr);
  const char* names[] = {"emulated", "loads", "stores", "cp1ops", "cp1xops", "errors",
                         "ieee754_inexact", "ieee754_underflow", "ieee754_overflow",
                         "ieee754_zerodiv", "ieee754_invalidop", "ds_emul"};
  bool online1 = cpu_online(1);
  set_cpu_online(1, true);
  per_cpu(fpuemustats, 0).errors = 40;
  per_cpu(fpuemustats, 1).errors = 2;
  per_cpu(fpuemustats, 1).ds_emul = 0xFFFFFFFFu;
  per_cpu(fpuemustats, 0).ds_emul = 1;
  for (uintptr_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    const char* n = names[i];
    dentry* f = debugfs_lookup(n, dir);
    ASSERT_NE(f, nullptr) << n;
    char buf[32];
    u64 v;
    ASSERT_EQ(fpuemu_stat_get(reinterpret_cast<void*>(i), &v), 0);
    int len = debugfs_attr_read(f, buf, sizeof buf);
    ASSERT_GT(len, 0) << n;
    EXPECT_EQ(std::string(buf), std::to_string(v) + "\n") << n;
  }
  char buf[32];
  ASSERT_GT(debugfs_attr_read(debugfs_lookup("errors", dir), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "42\n");
  ASSERT_GT(debugfs_attr_read(debugfs_lookup("ds_emul", dir), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4294967296\n") << "summed in 64 bits";
  per_cpu(fpuemustats, 0) = {};
  per_cpu(fpuemustats, 1) = {};
  set_cpu_online(1, online1);
}

}  // namespace

// COP1 arithmetic on built frames: results, causes, flags and counters of the report
// step, SIGFPE with the destination kept, conversions with their own rounding, compares
// into condition codes (quiet and signalling), the conditional moves, MOV reporting the
// causes it finds, and the formats and conversions that do not exist.
#include "fpu_emu_support.h"

using namespace krevo;
using namespace fpuemu_test;

namespace {

constexpr u32 kOne = 0x3F800000u, kZero = 0, kTwoPointSeven = 0x402CCCCDu, kMinusTwoHalf = 0xC0200000u;
constexpr u32 kPlusInf = 0x7F800000u, kQnan = 0x7FBFFFFFu;  // the legacy default quiet NaN

class Arith : public EmuPages {
 protected:
  // Runs one instruction on single registers f2 (fs), f4 (ft) into f6 (fd); returns the
  // signal.
  int one(u32 insn, u32 fs, u32 ft, u32 fcsr) {
    place(kCode, {insn, addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    r.regs[T1] = gpr_t1;
    ctx().fpr[2] = fs;
    ctx().fpr[4] = ft;
    ctx().fpr[6] = 0xDEADBEEFu;
    ctx().fcr31 = fcsr;
    int sig = emulate(r);
    epc = r.cp0_epc;
    return sig;
  }
  u32 fd() { return static_cast<u32>(ctx().fpr[6]); }
  u32 gpr_t1 = 0;
  u32 epc = 0;
};

TEST_F(Arith, DivideByZero) {
  run([&] {
    Stats before;
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 6, 0x03), kOne, kZero, 0), 0);
    EXPECT_EQ(fd(), kPlusInf);
    EXPECT_EQ(ctx().fcr31, 0x8020u) << "divide-by-zero cause and flag";
    EXPECT_EQ(before.delta(kZerodiv), 1u);
    EXPECT_EQ(before.delta(kCp1ops), 1u);

    // Enabled: SIGFPE, the destination unchanged, the cause and flag in FCSR.
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 6, 0x03), kOne, kZero, 0x400), SIGFPE);
    EXPECT_EQ(fd(), 0xDEADBEEFu);
    EXPECT_EQ(ctx().fcr31, 0x8420u);
    EXPECT_EQ(epc, kCode);
    EXPECT_EQ(before.delta(kZerodiv), 2u);
  });
}

// TRUNC and FLOOR round their own way whatever FCSR's mode, and leave the mode as it was.
TEST_F(Arith, ConversionsWithTheirOwnRounding) {
  run([&] {
    for (u32 rm = 0; rm < 4; rm++) {
      EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x0D), kTwoPointSeven, 0, rm), 0);
      EXPECT_EQ(fd(), 2u) << rm;
      EXPECT_EQ(ctx().fcr31, rm | 0x1004u) << rm;
      EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x0F), kMinusTwoHalf, 0, rm), 0);
      EXPECT_EQ(fd(), static_cast<u32>(-3)) << rm;
      EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x0E), kMinusTwoHalf, 0, rm), 0);  // CEIL
      EXPECT_EQ(fd(), static_cast<u32>(-2)) << rm;
      EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x0C), kMinusTwoHalf, 0, rm), 0);  // ROUND: to even
      EXPECT_EQ(fd(), static_cast<u32>(-2)) << rm;
      EXPECT_EQ(ctx().fcr31 & 3, rm);
    }
    // CVT.W in the current mode.
    EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x24), kTwoPointSeven, 0, 3), 0);
    EXPECT_EQ(fd(), 2u);
    EXPECT_EQ(one(fp_op(FMT_S, 0, 2, 6, 0x24), kTwoPointSeven, 0, 2), 0);
    EXPECT_EQ(fd(), 3u);
  });
}

TEST_F(Arith, CompareQuietAndSignalling) {
  run([&] {
    Stats before;
    // C.EQ.S with a quiet NaN: false, no exception; the condition code (3 here) cleared.
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 3 << 2, 0x32), kQnan, kOne, fpu_cc_bit(3)), 0);
    EXPECT_EQ(ctx().fcr31, 0u);
    // C.SEQ.S: invalid cause and flag, the code cleared, the counter not advanced.
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 3 << 2, 0x3A), kQnan, kOne, fpu_cc_bit(3)), 0);
    EXPECT_EQ(ctx().fcr31, 0x10040u);
    EXPECT_EQ(before.delta(kInvalidop), 0u);
    // Enabled: SIGFPE, the condition code untouched.
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 3 << 2, 0x3A), kQnan, kOne, fpu_cc_bit(3) | 0x800), SIGFPE);
    EXPECT_EQ(ctx().fcr31, fpu_cc_bit(3) | 0x800 | 0x10040u);
    // C.OLT.S and C.ULE.S of ordered values set their codes.
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 7 << 2, 0x34), kMinusTwoHalf, kOne, 0), 0);
    EXPECT_EQ(ctx().fcr31, fpu_cc_bit(7));
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 0, 0x37), kOne, kOne, 0), 0);
    EXPECT_EQ(ctx().fcr31, fpu_cc_bit(0));
    EXPECT_EQ(one(fp_op(FMT_S, 4, 2, 0, 0x30), kOne, kOne, fpu_cc_bit(0)), 0);  // C.F
    EXPECT_EQ(ctx().fcr31, 0u);
  });
}

// MOV reports the causes FCSR already holds again; MOVZ with a non-zero GPR changes
// nothing, not even the causes.
TEST_F(Arith, MovesAndTheirCauses) {
  run([&] {
    Stats before;
    place(kCode, {fp_op(FMT_S, 4, 2, 6, 0x00), fp_op(FMT_S, 0, 6, 8, 0x06), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    ctx().fpr[2] = kOne;
    ctx().fpr[4] = 0x33800000u;  // 2^-24: 1 + 2^-24 is inexact
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(static_cast<u32>(ctx().fpr[8]), kOne);
    EXPECT_EQ(ctx().fcr31, 0x1004u);
    EXPECT_EQ(before.delta(kInexact), 2u);

    gpr_t1 = 1;
    EXPECT_EQ(one(fp_op(FMT_S, T1, 2, 6, 0x12), kOne, 0, 0x1004u), 0);  // MOVZ
    EXPECT_EQ(fd(), 0xDEADBEEFu);
    EXPECT_EQ(ctx().fcr31, 0x1004u);
    EXPECT_EQ(one(fp_op(FMT_S, T1, 2, 6, 0x13), kOne, 0, 0x1004u), 0);  // MOVN: moves, causes cleared
    EXPECT_EQ(fd(), kOne);
    EXPECT_EQ(ctx().fcr31, 0x0004u);
    gpr_t1 = 0;
    // MOVT.S on code 1.
    EXPECT_EQ(one(fp_op(FMT_S, (1 << 2) | 1, 2, 6, 0x11), kOne, 0, fpu_cc_bit(1)), 0);
    EXPECT_EQ(fd(), kOne);
    EXPECT_EQ(one(fp_op(FMT_S, (1 << 2) | 0, 2, 6, 0x11), kOne, 0, fpu_cc_bit(1)), 0);
    EXPECT_EQ(fd(), 0xDEADBEEFu);
  });
}

// Double operations, the format conversions, and what does not exist.
TEST_F(Arith, DoublesAndFormats) {
  run([&] {
    // ADD.D f6 = f2 + f4 over whole slots; SQRT.D; CVT.S.D; CVT.D.S; CVT.D.W; CVT.S.W.
    constexpr u64 kD1 = 0x3FF0000000000000ull, kD2 = 0x4000000000000000ull, kD3 = 0x4008000000000000ull;
    place(kCode, {fp_op(FMT_D, 4, 2, 6, 0x00), fp_op(FMT_D, 0, 6, 8, 0x04), fp_op(FMT_D, 0, 6, 10, 0x20),
                  fp_op(FMT_S, 0, 10, 12, 0x21), fp_op(FMT_W, 0, 14, 16, 0x21),
                  fp_op(FMT_W, 0, 14, 18, 0x20), fp_op(FMT_D, 0, 6, 20, 0x07), addu(T0, T0, T0)});
    pt_regs r = frame_at(kCode);
    ctx().fpr[2] = kD1;
    ctx().fpr[4] = kD2;
    ctx().fpr[14] = static_cast<u32>(-7);
    ctx().fcr31 = 0;
    EXPECT_EQ(emulate(r), 0);
    EXPECT_EQ(r.cp0_epc, kCode + 28);
    EXPECT_EQ(ctx().fpr[6], kD3);
    EXPECT_EQ(ctx().fpr[8], 0x3FFBB67AE8584CAAull) << "sqrt(3)";
    EXPECT_EQ(static_cast<u32>(ctx().fpr[10]), 0x40400000u);
    EXPECT_EQ(ctx().fpr[12], kD3);
    EXPECT_EQ(ctx().fpr[16], 0xC01C000000000000ull);
    EXPECT_EQ(static_cast<u32>(ctx().fpr[18]), 0xC0E00000u);
    EXPECT_EQ(ctx().fpr[20], 0xC008000000000000ull);
    EXPECT_EQ(ctx().fcr31 & 0x7C, 0x04u) << "the square root was inexact";

    struct Case {
      const char* what;
      u32 insn;
    } illegal[] = {
        {"cvt.s.s", fp_op(FMT_S, 0, 2, 6, 0x20)},
        {"cvt.d.d", fp_op(FMT_D, 0, 2, 6, 0x21)},
        {"format 18", fp_op(18, 4, 2, 6, 0x00)},
        {"add.w", fp_op(FMT_W, 4, 2, 6, 0x00)},
        {"cvt.d.l", fp_op(FMT_L, 0, 2, 6, 0x21)},
        {"function 0x22", fp_op(FMT_D, 0, 2, 6, 0x22)},
    };
    for (const Case& c : illegal) {
      u32 fcsr = 0x1004u;
      EXPECT_EQ(one(c.insn, kOne, kOne, fcsr), SIGILL) << c.what;
      EXPECT_EQ(ctx().fcr31, fcsr) << c.what;
      EXPECT_EQ(fd(), 0xDEADBEEFu) << c.what;
    }
  });
}

}  // namespace

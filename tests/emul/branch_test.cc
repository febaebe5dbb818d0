// Branch evaluation against the processor model: every branch class runs on the
// interpreter in kernel mode (its delay slot a nop, everything around it a break), and
// the kernel's evaluation of the same instruction on a built delay-slot frame must reach
// the EPC and link registers the interpreter reached.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include <krevo/sched.h>
#include <krevo/signal.h>
#include "krevo_test.h"
#include "user_pages.h"
#include "asm/branch.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"
#include "../support/queued_signals.h"

using namespace krevo;

namespace {

constexpr u32 kRegionPhys = 0x00200000;  // 64 KB of breaks around the branch
constexpr u32 kRegion = 0x80000000u + kRegionPhys;
constexpr u32 kRegionSize = 0x10000;
constexpr u32 kBranch = kRegion + 0x8000;
constexpr u32 kBreak = 0x0000000D, kNop = 0;

// Where the interpreter stopped: the break's EPC and the registers then.
struct Stop {
  u32 epc;
  hw_regs regs;
};
Stop g_stop;

void break_gate(u32) {
  g_stop.epc = read_c0_epc();
  g_stop.regs = *hw_get_regs();
  write_c0_status(read_c0_status() & ~0x1Fu);
  hw_get_regs()->pc = HW_RETURN_ADDR;
}

constexpr u32 T0 = 8, T1 = 9, T2 = 10, RA = 31;
constexpr u32 r_type(u32 rs, u32 rt, u32 rd, u32 func) { return (rs << 21) | (rt << 16) | (rd << 11) | func; }
constexpr u32 i_type(u32 op, u32 rs, u32 rt, s32 off) {
  return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<u32>(off) & 0xFFFF);
}
constexpr u32 j_type(u32 op, u32 target) { return (op << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 bc1(unsigned cc, bool likely, bool tf, s32 off) {
  return (0x11u << 26) | (8u << 21) | (cc << 18) | (likely ? 2u << 16 : 0) | (tf ? 1u << 16 : 0) |
         (static_cast<u32>(off) & 0xFFFF);
}

struct Case {
  const char* what;
  u32 insn;
  u32 t0, t1;
  u32 fcr31 = 0;  // the thread's FCSR (for bc1f/bc1t)
  u32 reference = 0;  // the instruction the interpreter runs in its place (0: the same)
};

// The interpreter has no FPU: a bc1f/bc1t runs there as the equivalent compare branch on
// t2, which holds the condition bit.
constexpr u32 bc1_ref(unsigned cc, bool likely, bool tf, s32 off) {
  u32 op = tf ? (likely ? 0x15u : 0x05u) : (likely ? 0x14u : 0x04u);  // bne(l) / beq(l)
  (void)cc;
  return i_type(op, T2, 0, off);
}

const Case kCases[] = {
    {"jr t0", r_type(T0, 0, 0, 0x08), kBranch + 0x100, 0},
    {"jalr t0 (ra)", r_type(T0, 0, RA, 0x09), kBranch - 0x200, 0},
    {"jalr t1, t0", r_type(T0, 0, T1, 0x09), kBranch + 0x404, 7},
    {"jalr t0, t0", r_type(T0, 0, T0, 0x09), kBranch + 0x40, 0},
    {"j", j_type(2, kBranch + 0x300), 0, 0},
    {"jal", j_type(3, kBranch - 0x1000), 0, 0},
    {"beq taken", i_type(0x04, T0, T1, 0x20), 5, 5},
    {"beq not taken", i_type(0x04, T0, T1, 0x20), 5, 6},
    {"bne taken backwards", i_type(0x05, T0, T1, -0x40), 5, 6},
    {"bne not taken", i_type(0x05, T0, T1, -0x40), 6, 6},
    {"blez zero", i_type(0x06, T0, 0, 0x10), 0, 0},
    {"blez positive", i_type(0x06, T0, 0, 0x10), 1, 0},
    {"bgtz negative", i_type(0x07, T0, 0, 0x10), 0x80000000u, 0},
    {"bgtz positive", i_type(0x07, T0, 0, 0x10), 0x7FFFFFFFu, 0},
    {"beql taken", i_type(0x14, T0, T1, 0x30), 3, 3},
    {"beql not taken", i_type(0x14, T0, T1, 0x30), 3, 4},
    {"bnel taken", i_type(0x15, T0, T1, -0x30), 3, 4},
    {"blezl taken", i_type(0x16, T0, 0, 0x30), 0xFFFFFFFFu, 0},
    {"bgtzl not taken", i_type(0x17, T0, 0, 0x30), 0, 0},
    {"bltz taken", i_type(0x01, T0, 0x00, 0x50), 0xFFFFFFFEu, 0},
    {"bltz not taken", i_type(0x01, T0, 0x00, 0x50), 0, 0},
    {"bgez taken", i_type(0x01, T0, 0x01, -0x50), 0, 0},
    {"bltzl not taken", i_type(0x01, T0, 0x02, 0x50), 1, 0},
    {"bgezl taken", i_type(0x01, T0, 0x03, 0x50), 1, 0},
    {"bltzal taken", i_type(0x01, T0, 0x10, 0x60), 0x80000000u, 0},
    {"bltzal not taken", i_type(0x01, T0, 0x10, 0x60), 0, 0},
    {"bal (bgezal $0)", i_type(0x01, 0, 0x11, -0x60), 0, 0},
    {"bgezal not taken", i_type(0x01, T0, 0x11, 0x60), 0xFFFFFFFFu, 0},
    {"bltzall taken", i_type(0x01, T0, 0x12, 0x70), 0xFFFFFFFFu, 0},
    {"bgezall not taken", i_type(0x01, T0, 0x13, 0x70), 0x80000000u, 0},
    {"bc1t cc0 set", bc1(0, false, true, 0x20), 0, 0, 1u << 23, bc1_ref(0, false, true, 0x20)},
    {"bc1t cc0 clear", bc1(0, false, true, 0x20), 0, 0, 1u << 25, bc1_ref(0, false, true, 0x20)},
    {"bc1f cc0 clear", bc1(0, false, false, -0x20), 0, 0, 0, bc1_ref(0, false, false, -0x20)},
    {"bc1f cc3 set", bc1(3, false, false, 0x20), 0, 0, 1u << 27, bc1_ref(3, false, false, 0x20)},
    {"bc1tl cc3 set", bc1(3, true, true, 0x20), 0, 0, 1u << 27, bc1_ref(3, true, true, 0x20)},
    {"bc1fl cc1 set", bc1(1, true, false, 0x20), 0, 0, 1u << 25, bc1_ref(1, true, false, 0x20)},
};

bool fcsr_condition(const Case& c) {
  u32 cc = (c.insn >> 18) & 7;
  return c.fcr31 & fpu_cc_bit(cc);
}

KERNEL_TEST(Branch, EvaluationAgreesWithTheInterpreter) {
  cpu_probe();
  std::vector<u32> words(kRegionSize / 4, kBreak);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The interpreter's run.
    words[(kBranch - kRegion) / 4] = c.reference ? c.reference : c.insn;
    words[(kBranch - kRegion) / 4 + 1] = kNop;
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(kRegion)), words.data(), kRegionSize);
    hw_icache_invalidate(kRegion, kRegionSize);
    hw_bind_gate(0x80000180u, break_gate);
    hw_regs* r = hw_get_regs();
    r->gpr[T0] = c.t0;
    r->gpr[T1] = c.t1;
    r->gpr[T2] = fcsr_condition(c) ? 1 : 0;
    g_stop = {};
    (void)hw_call_mips(kBranch, 0, 0, 0, 0);
    ASSERT_NE(g_stop.epc, 0u);

    // The kernel's evaluation of the real instruction on a delay-slot frame.
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(kBranch)), &c.insn, 4);
    pt_regs regs{};
    regs.regs[T0] = c.t0;
    regs.regs[T1] = c.t1;
    regs.regs[RA] = HW_RETURN_ADDR;
    regs.cp0_epc = kBranch;
    regs.cp0_cause = CAUSEF_BD;
    current->thread.fpu.fcr31 = c.fcr31;
    set_fs(KERNEL_DS);
    EXPECT_EQ(__compute_return_epc(&regs), 0);
    EXPECT_EQ(regs.cp0_epc, g_stop.epc) << std::hex << "kernel " << regs.cp0_epc << " interpreter "
                                         << g_stop.epc;
    EXPECT_EQ(regs.regs[RA], g_stop.regs.gpr[RA]) << std::hex << regs.regs[RA];
    EXPECT_EQ(regs.regs[T0], g_stop.regs.gpr[T0]);
    EXPECT_EQ(regs.regs[T1], g_stop.regs.gpr[T1]);
  }
  current->thread.fpu.fcr31 = 0;
}

// What is no branch leaves EPC alone; what cannot be read or is misaligned is a signal.
KERNEL_TEST(Branch, NonBranchesAndBadEpcs) {
  cpu_probe();
  set_fs(KERNEL_DS);
  const u32 others[] = {
      r_type(T0, T1, T2, 0x21),          // addu
      i_type(0x01, T0, 0x08, 4),         // tgei: a REGIMM that is no branch
      (0x11u << 26) | (0u << 21),        // mfc1
      i_type(0x08, T0, T1, 4),           // addi: a release-6 compact branch opcode
  };
  for (u32 insn : others) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(kBranch)), &insn, 4);
    pt_regs regs{};
    regs.cp0_epc = kBranch;
    regs.cp0_cause = CAUSEF_BD;
    int ret = __compute_return_epc(&regs);
    // Before release 6 the compact-branch opcodes are answered with -EINTR.
    EXPECT_EQ(ret, (insn >> 26) == 0x08 ? -EINTR : 0) << std::hex << insn;
    EXPECT_EQ(regs.cp0_epc, kBranch);
  }
  krevo::flush_signals(current);
  pt_regs regs{};
  regs.cp0_epc = kBranch + 2;
  regs.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(__compute_return_epc(&regs), -EFAULT);
  EXPECT_TRUE(sigismember_pending(current, SIGBUS));

  // bposge32 without the DSP extension.
  krevo::flush_signals(current);
  u32 bposge32 = i_type(0x01, 0, 0x1C, 4);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(kBranch)), &bposge32, 4);
  regs.cp0_epc = kBranch;
  EXPECT_EQ(__compute_return_epc(&regs), -EFAULT);
  EXPECT_TRUE(sigismember_pending(current, SIGBUS));
  EXPECT_EQ(regs.cp0_epc, kBranch);

  // Outside a delay slot the next instruction follows.
  regs.cp0_cause = 0;
  EXPECT_EQ(compute_return_epc(&regs), 0);
  EXPECT_EQ(regs.cp0_epc, kBranch + 4);
}

// The 16-bit instruction sets (EPC bit 0 set), on a processor that claims them.
KERNEL_TEST(Branch, SixteenBitInstructionSets) {
  cpu_probe();
  set_fs(KERNEL_DS);
  cpu_data_entry& c = current_cpu_data();
  const u32 saved_ases = c.ases;
  const u64 saved_options = c.options;
  auto place = [](std::initializer_list<u16> halves) {
    u16* p = reinterpret_cast<u16*>(static_cast<uintptr_t>(kBranch));
    for (u16 h : halves) *p++ = h;
  };
  constexpr u32 kTarget = 0x00080100;  // a 26-bit jump target
  const u16 jal_first = static_cast<u16>((3u << 11) | (((kTarget >> 16) & 0x1F) << 5) | ((kTarget >> 21) & 0x1F));
  struct Case {
    const char* what;
    u16 first, second;
    u32 epc, ra;  // expected
  };
  const u32 e = kBranch | 1;
  const Case cases[] = {
      {"extend", 0xF000, 0, e + 4, 0},
      {"jal", jal_first, static_cast<u16>(kTarget), ((e + 4) & 0xF0000000u) | (kTarget << 2) | 1, e + 6},
      {"jalx", static_cast<u16>(jal_first | 0x400), static_cast<u16>(kTarget), ((e + 4) & 0xF0000000u) | (kTarget << 2), e + 6},
      {"jr a0", 0xEC00, 0, 0x80201235u, 0},
      {"jr ra", 0xE820, 0, 0x80207771u, 0x80207771u},
      {"jalr a0", 0xEC40, 0, 0x80201235u, e + 4},
      {"jalrc a0", 0xECC0, 0, 0x80201235u, e + 2},
      {"addiu", 0x4801, 0, e + 2, 0},
  };
  c.ases |= MIPS_ASE_MIPS16;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    place({k.first, k.second});
    pt_regs regs{};
    regs.regs[4] = 0x80201235u;
    regs.regs[31] = (k.first == 0xE820) ? 0x80207771u : 0;
    regs.cp0_epc = e;
    EXPECT_EQ(compute_return_epc(&regs), 0);
    EXPECT_EQ(regs.cp0_epc, k.epc) << std::hex << regs.cp0_epc;
    EXPECT_EQ(regs.regs[31], k.ra) << std::hex << regs.regs[31];
  }
  // Instruction lengths: MIPS16e by its prefixes, microMIPS by the major opcode.
  pt_regs regs{};
  regs.cp0_epc = e;
  place({0xF000});
  EXPECT_EQ(__isa_exception_epc(&regs), e + 4);
  place({0x4801});
  EXPECT_EQ(__isa_exception_epc(&regs), e + 2);
  c.ases = saved_ases;
  c.options |= MIPS_CPU_MICROMIPS;
  place({0x0C00, 0x0000, 0x0000});  // a 16-bit instruction (major bits 12-10 = 3), then a 32-bit one
  EXPECT_EQ(__isa_exception_epc(&regs), e + 2);
  EXPECT_EQ(compute_return_epc(&regs), 0);
  EXPECT_EQ(regs.cp0_epc, e + 6);
  c.options = saved_options;
}

// An instruction that cannot be read (a user EPC on a page the TLB holds no valid entry
// for) is SIGSEGV.
TEST(Branch, UnreadableInstructionIsSigsegv) {
  krevo_test::KernelEnv env;
  krevo_test::UserPages pages{env, {krevo_test::Page::Hole, krevo_test::Page::Hole}};
  pages.run_with_user_limit([&] {
    cpu_probe();
    krevo::flush_signals(current);
    pt_regs regs{};
    regs.cp0_epc = krevo_test::UserPages::kBase + 0x100;
    regs.cp0_cause = CAUSEF_BD;
    regs.cp0_status = ST0_UM;
    EXPECT_EQ(__compute_return_epc(&regs), -EFAULT);
    EXPECT_TRUE(sigismember_pending(current, SIGSEGV));
    EXPECT_EQ(regs.cp0_epc, krevo_test::UserPages::kBase + 0x100);
  });
}

}  // namespace

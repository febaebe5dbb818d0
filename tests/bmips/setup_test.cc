// The BMIPS4380 core controls: start-up tuning of CP0 register 22 and the core register
// block, the CPU clock divider (delay values, timer deltas, pending Compare, the divider
// register, and Count on a board where it follows the divider), the instructions the
// core emulates and the unaligned FP accesses on real user pages, the module hook and
// the segment-control text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/sched.h>
#include "krevo_test.h"
#include "user_pages.h"
#include "log_capture.h"
#include "sim/chip.h"
#include "sim/devices.h"
#include "asm/io.h"
#include "asm/bmips.h"
#include "asm/cpu-info.h"
#include "asm/extable.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/time.h"
#include "asm/traps.h"
#include "../support/queued_signals.h"

using namespace krevo;
using krevo_test::KernelEnv;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

constexpr unsigned long kCpuKhz = 810000;
// Every test starts the delay loop from this value: the divider code remembers a CPU's
// original value once for the life of the kernel.
constexpr u32 kUdelay = 1'000'000;

// The divider state as start-up leaves it, with the counter rate read from the board.
void reset_divider() {
  brcm_cpu_khz = kCpuKhz;
  brcm_adj_cpu_khz = 0;
  cpu_div = 1;
  fixup_ticks_ratio = 0;
  for (auto& c : cpu_data) c.udelay_val = kUdelay;
  write_c0(CP0_BRCM, 5, 0);
  EXPECT_EQ(bmips_check_caps(), 0);
}

sim::Settings virtual_board(bool count_follows_divider = false) {
  sim::Settings s = KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  s.count_follows_divider = count_follows_divider;
  return s;
}

// --- Start-up tuning ------------------------------------------------------------------

KERNEL_TEST(BmipsSetup, CoreTuningWritesRegister22AndTheCoreRegister) {
  sim::BmipsCore& core = sim::bmips_core(env.board());
  for (void (*setup)() : {brcmstb_cpu_setup, bmips_cpu_setup}) {
    uintptr_t reg = (read_c0_brcm_cbr() & 0xFFFC0000u) | 0x80000000u;
    __raw_writel(0xFFFFFFFFu, reg + 0x0C);
    write_c0_brcm_config_0((read_c0_brcm_config_0() | (1u << 21)) & ~(1u << 23));
    write_c0(CP0_BRCM, 2, read_c0(CP0_BRCM, 2) & ~(1u << 15));
    u32 sel0 = read_c0_brcm_config_0(), sel2 = read_c0(CP0_BRCM, 2);
    setup();
    EXPECT_EQ(read_c0_prid(), 0x0002A044u);  // one of the cores whose register is tuned
    EXPECT_EQ(core.reg(0x0C), 0xF8FFFFFFu);  // bits 26-24 cleared
    EXPECT_EQ(read_c0_brcm_config_0(), (sel0 & ~(1u << 21)) | (1u << 23));
    EXPECT_EQ(read_c0(CP0_BRCM, 2), sel2 | (1u << 15));
  }
}

KERNEL_TEST(BmipsSetup, UpperMemoryWindowBits) {
  write_c0(CP0_BRCM, 3, 0x0000FFFFu);
  bmips_enable_xks01();
  EXPECT_EQ(read_c0(CP0_BRCM, 3) & 0x7FFFFFFFu, (0x0000FFFFu & ~0x1FF0u) | 0x1200u);
}

// --- The divider ----------------------------------------------------------------------

TEST(BmipsDivider, CounterRateComesFromRegister22) {
  for (bool follows : {false, true}) {
    KernelEnv env(virtual_board(follows));
    env.run([&] {
      LogCapture log;
      EXPECT_EQ(bmips_check_caps(), 0);
      EXPECT_EQ(fixed_counter_freq, follows ? 0 : 1);
      EXPECT_EQ(log.text(), follows ? "PM: CP0 COUNT/COMPARE frequency depends on divisor\n"
                                    : "PM: CP0 COUNT/COMPARE frequency does not depend on divisor\n");
    });
  }
}

KERNEL_TEST(BmipsDivider, StoreRejectsAnythingButOneTwoFourEight) {
  reset_divider();
  for (const char* text : {"3", "0", "16", "-2", "x", ""}) {
    EXPECT_EQ(brcm_pm_store_cpu_div(text, std::strlen(text)), -EINVAL) << text;
    EXPECT_EQ(cpu_div, 1);
    EXPECT_EQ(cpu_data[0].udelay_val, kUdelay);
    EXPECT_EQ(read_c0(CP0_BRCM, 5), 0u) << text;
  }
  char buf[16];
  EXPECT_EQ(brcm_pm_show_cpu_div(buf), 2);
  EXPECT_STREQ(buf, "1\n");
}

// The divisor, the delay value, the tick ratio and deltas, and the divider register as
// each store leaves them, on a counter that follows the divider and on a fixed one.
TEST(BmipsDivider, StoreRescalesDelayAndTimerDeltas) {
  struct Step {
    const char* text;
    int div;
    u32 ratio_dependent, ratio_fixed;
    u32 sel5;  // bits 30-28
  };
  const Step steps[] = {
      {"2\n", 2, 0x8000, 0, 0x30000000u},  {"8", 8, 0x2000, 0, 0x70000000u},
      {"4", 4, 0x4000, 0, 0x50000000u},    {"1", 1, 0, 0, 0},
  };
  for (bool fixed : {false, true}) {
    KernelEnv env(virtual_board());
    env.run([&] {
      if (!fixed) write_c0_brcm_config_0(read_c0_brcm_config_0() & ~BMIPS_FIXED_COUNTER);
      reset_divider();
      ASSERT_EQ(fixed_counter_freq, fixed ? 1 : 0);
      for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.text) + (fixed ? " fixed" : " dependent"));
        EXPECT_EQ(brcm_pm_store_cpu_div(s.text, std::strlen(s.text)), static_cast<long>(std::strlen(s.text)));
        EXPECT_EQ(cpu_div, s.div);
        EXPECT_EQ(cpu_data[0].udelay_val, kUdelay / s.div);
        u32 ratio = fixed ? s.ratio_fixed : s.ratio_dependent;
        EXPECT_EQ(fixup_ticks_ratio, ratio);
        for (u32 delta : {1000u, 0xFFFFFFFFu}) {
          u32 want = ratio ? static_cast<u32>((u64{delta} * ratio) >> 16) : delta;
          EXPECT_EQ(brcm_fixup_ticks(delta), want) << delta;
        }
        EXPECT_EQ(read_c0(CP0_BRCM, 5) & BMIPS_DIV_MASK, s.sel5);
        char buf[16];
        EXPECT_GT(brcm_pm_show_cpu_div(buf), 0);
        EXPECT_EQ(std::string(buf), std::to_string(s.div) + "\n");
      }
    });
  }
}

// An adjusted clock other than the nominal one scales deltas even with a fixed counter,
// and the first fix-up takes the adjusted clock from the nominal one.
KERNEL_TEST(BmipsDivider, FixupTakesTheClockOnFirstUse) {
  reset_divider();
  EXPECT_EQ(brcm_fixup_ticks(1234), 1234u);
  EXPECT_EQ(brcm_adj_cpu_khz, kCpuKhz);
  brcm_adj_cpu_khz = kCpuKhz / 2;
  brcm_cpu_speed change = {1, 1, kCpuKhz / 2, kCpuKhz / 2};
  brcm_set_cpu_speed(&change);
  EXPECT_EQ(fixup_ticks_ratio, 0x8000u);
  EXPECT_EQ(brcm_fixup_ticks(1000), 500u);
  // Base clock other than the nominal: remembered value x new base / (divisor x old base).
  brcm_cpu_speed halve = {1, 2, kCpuKhz / 2, kCpuKhz / 4};
  brcm_set_cpu_speed(&halve);
  EXPECT_EQ(cpu_data[0].udelay_val, kUdelay / 4);
}

// Every CPU applies a change to its own delay value and Compare; only CPU 0 sets the
// shared ratio and the divider register.
TEST(BmipsDivider, EveryCpuRescalesItsOwnDelayValue) {
  KernelEnv env(virtual_board());
  env.run([&] {
    write_c0_brcm_config_0(read_c0_brcm_config_0() & ~BMIPS_FIXED_COUNTER);
    reset_divider();
    brcm_adj_cpu_khz = kCpuKhz;
    cpu_data[1].udelay_val = kUdelay;
  });
  brcm_cpu_speed change = {1, 2, kCpuKhz, kCpuKhz};
  env.run_on(1, [&] { brcm_set_cpu_speed(&change); });
  env.run([&] {
    EXPECT_EQ(cpu_data[1].udelay_val, kUdelay / 2);
    EXPECT_EQ(cpu_data[0].udelay_val, kUdelay);
    EXPECT_EQ(fixup_ticks_ratio, 0u);
    EXPECT_EQ(read_c0(CP0_BRCM, 5), 0u);
    brcm_set_cpu_speed(&change);
    EXPECT_EQ(cpu_data[0].udelay_val, kUdelay / 2);
    EXPECT_EQ(fixup_ticks_ratio, 0x8000u);
    EXPECT_EQ(read_c0(CP0_BRCM, 5) & BMIPS_DIV_MASK, 0x30000000u);
  });
}

// A pending Compare keeps its remaining time: with a fixed counter the remaining counts
// stay, with a dependent one they scale by old divisor / new divisor. An event already
// due is left alone.
TEST(BmipsDivider, PendingCompareIsRescaled) {
  struct Case {
    bool fixed;
    const char* text;
    u32 before, after;
  };
  const Case cases[] = {
      {true, "2", 1'000'000, 1'000'000},
      {false, "2", 1'000'000, 500'000},
      {false, "8", 1'000'000, 125'000},
  };
  for (const Case& c : cases) {
    KernelEnv env(virtual_board());
    env.run([&] {
      SCOPED_TRACE(std::string(c.text) + (c.fixed ? " fixed" : " dependent"));
      if (!c.fixed) write_c0_brcm_config_0(read_c0_brcm_config_0() & ~BMIPS_FIXED_COUNTER);
      reset_divider();
      write_c0_compare(read_c0_count() + c.before);
      ASSERT_EQ(brcm_pm_store_cpu_div(c.text, 1), 1);
      u32 left = read_c0_compare() - read_c0_count();
      EXPECT_LE(left, c.after);
      EXPECT_GT(left, c.after - 200);  // the counts the store itself took
    });
  }
  KernelEnv env(virtual_board());
  env.run([&] {
    write_c0_brcm_config_0(read_c0_brcm_config_0() & ~BMIPS_FIXED_COUNTER);
    reset_divider();
    u32 past = read_c0_count() - 10;
    write_c0_compare(past);
    ASSERT_EQ(brcm_pm_store_cpu_div("2", 1), 1);
    EXPECT_EQ(read_c0_compare(), past);
  });
}

// On a board whose Count follows the divider, Count runs at half the divided clock, and
// the rescaled Compare still falls due at the same board time.
TEST(BmipsDivider, CountFollowsTheDividerOnSuchABoard) {
  KernelEnv env(virtual_board(true));
  sim::Clock& clock = env.board().clock();
  const unsigned mhz = env.board().settings().cpu_mhz;
  env.run([&] {
    reset_divider();
    ASSERT_EQ(fixed_counter_freq, 0);
    write_c0_compare(read_c0_count() + 4'000'000);
    std::uint64_t due = env.board().cpu(0).compare_due_ns();
    ASSERT_EQ(brcm_pm_store_cpu_div("4", 1), 1);
    std::uint64_t due4 = env.board().cpu(0).compare_due_ns();
    // Within the board time the change itself takes (a wrong rescale is milliseconds off).
    EXPECT_NEAR(static_cast<double>(due4), static_cast<double>(due), 1000.0);
    for (int div : {4, 1}) {
      if (div == 1) {
        ASSERT_EQ(brcm_pm_store_cpu_div("1", 1), 1);
      }
      std::uint64_t t0 = clock.now_ns();
      u32 c0 = read_c0_count();
      clock.charge(4'000'000);
      u32 c1 = read_c0_count();
      double expect = static_cast<double>(clock.now_ns() - t0) * mhz / 2000.0 / div;
      EXPECT_NEAR(static_cast<double>(c1 - c0), expect, 40.0) << div;
    }
  });
}

// --- Emulated instructions ------------------------------------------------------------

// Encodings as the assembler gives them.
constexpr u32 kRdhwr3_29 = 0x7C03E83Bu;   // rdhwr $3, $29
constexpr u32 kRdhwr3_2 = 0x7C03103Bu;    // rdhwr $3, $2 (Count: not this core's to emulate)
constexpr u32 kMfc0_5_PRId = 0x40057800u; // mfc0 $5, $15
constexpr u32 kMfc0_5_Count = 0x40054800u;
constexpr u32 kMfc0_5_EBase = 0x40057801u; // mfc0 $5, $15, 1

KERNEL_TEST(BmipsEmulation, RdhwrAndPridOnABuiltFrame) {
  struct Case {
    u32 insn;
    int ret;
    unsigned reg;
    u32 value;
    int rdhwr_counted;
  };
  const Case cases[] = {
      {kRdhwr3_29, 0, 3, 0x7FFF1234u, 1},
      {(kRdhwr3_29 & ~(0x3Fu << 26)) | (0x3Bu << 26), 0, 3, 0x7FFF1234u, 1},  // major 0x3B
      {kRdhwr3_29 & ~(0x1Fu << 16), 0, 0, 0, 1},  // into $zero: counted, $zero stays 0
      {kMfc0_5_PRId, 0, 5, 0x0002A044u, 0},
      {kMfc0_5_Count, -1, 5, 0xAAAAAAAAu, 0},
      {kMfc0_5_EBase, -1, 5, 0xAAAAAAAAu, 0},
      {kRdhwr3_2, -1, 3, 0xAAAAAAAAu, 0},
      {0x00000000u, -1, 3, 0xAAAAAAAAu, 0},
  };
  current_thread_info()->tp_value = 0x7FFF1234u;
  for (const Case& c : cases) {
    pt_regs regs;
    std::memset(&regs, 0, sizeof regs);
    for (unsigned r = 1; r < 32; r++) regs.regs[r] = 0xAAAAAAAAu;
    int before = atomic_read(&brcm_rdhwr_count);
    EXPECT_EQ(brcm_simulate_opcode(&regs, c.insn), c.ret) << std::hex << c.insn;
    EXPECT_EQ(regs.regs[c.reg], c.value) << std::hex << c.insn;
    EXPECT_EQ(atomic_read(&brcm_rdhwr_count) - before, c.rdhwr_counted) << std::hex << c.insn;
    for (unsigned r = 1; r < 32; r++)
      if (r != c.reg) {
        EXPECT_EQ(regs.regs[r], 0xAAAAAAAAu) << r;
      }
  }
}

// User instructions on real user pages, through the fault handlers.
class BmipsUser : public ::testing::Test {
 protected:
  template <typename F>
  void with_user_page(F fn) {
    env.run([&] {
      sort_main_extable();
      pages.install();
      set_fs(USER_DS);
      fn();
      set_fs(KERNEL_DS);
    });
  }
  KernelEnv env;
  UserPages pages{env, {Page::Mapped, Page::Hole}};
  static constexpr u32 kUser = UserPages::kBase;
};

// The reserved-instruction trap emulates the core's instructions in user mode and steps
// past them; an instruction nothing emulates leaves EPC as it was and sends SIGILL. (A
// user MFC0 takes the coprocessor-unusable trap on this core, so the PRId read is
// reached here only.)
TEST_F(BmipsUser, ReservedInstructionTrapEmulates) {
  constexpr u32 kUnemulated = 0xFC000000u;  // primary opcode 0x3F: nothing on this core
  struct Case {
    u32 insn;
    bool done;
    unsigned reg;
    u32 value;
  };
  const Case cases[] = {
      {kRdhwr3_29, true, 3, 0x2AAA0000u},
      {kMfc0_5_PRId, true, 5, 0x0002A044u},
      {kUnemulated, false, 3, 0xAAAAAAAAu},
  };
  u32 insn_at = 0x100;
  for (const Case& c : cases) std::memcpy(pages.host(insn_at + 4 * (&c - cases)), &c.insn, 4);
  with_user_page([&] {
    current_thread_info()->tp_value = 0x2AAA0000u;
    for (const Case& c : cases) {
      pt_regs regs;
      std::memset(&regs, 0, sizeof regs);
      for (unsigned r = 1; r < 32; r++) regs.regs[r] = 0xAAAAAAAAu;
      u32 epc = kUser + insn_at + 4 * static_cast<u32>(&c - cases);
      regs.cp0_epc = epc;
      regs.cp0_status = ST0_UM | ST0_EXL;
      regs.cp0_cause = 10u << CAUSEB_EXCCODE;
      krevo::flush_signals(current);
      do_ri(&regs);
      EXPECT_EQ(regs.cp0_epc, c.done ? epc + 4 : epc) << std::hex << c.insn;
      EXPECT_EQ(regs.regs[c.reg], c.value) << std::hex << c.insn;
      EXPECT_EQ(current->thread.trap_nr, 10u);
      EXPECT_EQ(krevo_test::queued_count(current), c.done ? 0u : 1u) << std::hex << c.insn;
      if (!c.done) {
        EXPECT_EQ(krevo_test::last_queued(current).si_signo, 4);  // SIGILL
      }
    }
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
  });
}

// Unaligned FP loads and stores between user memory and the thread's FP context: the
// single-precision forms reach the half of the even register that holds ft.
TEST_F(BmipsUser, UnalignedFpLoadsAndStores) {
  struct Case {
    u32 insn;  // base $4, offset 1, as the assembler gives them
    unsigned reg;
    unsigned offset;  // byte offset in the register image
    unsigned size;
    bool store;
  };
  const Case cases[] = {
      {0xC4820001u, 2, 0, 4, false},              // lwc1 $f2, 1($4)
      {0xC4820001u | (1u << 16), 2, 4, 4, false}, // lwc1 $f3: upper half of $f2
      {0xD4820001u, 2, 0, 8, false},              // ldc1 $f2
      {0xE4820001u, 2, 0, 4, true},               // swc1 $f2
      {0xE4820001u | (1u << 16), 2, 4, 4, true},  // swc1 $f3
      {0xF4820001u, 2, 0, 8, true},               // sdc1 $f2
  };
  with_user_page([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.insn);
      mips_fpu_struct& fpu = current->thread.fpu;
      for (unsigned i = 0; i < 32; i++) fpu.fpr[i] = 0x0101010101010101ull * i;
      u8* img = reinterpret_cast<u8*>(&fpu.fpr[c.reg]);
      u8* mem = pages.host(0x201);
      for (unsigned i = 0; i < 8; i++) mem[i] = static_cast<u8>(0xA0 + i);
      u8 mem_before[8], img_before[8];
      std::memcpy(mem_before, mem, 8);
      std::memcpy(img_before, img, 8);
      int before = atomic_read(&brcm_unaligned_fp_count);
      pt_regs regs;
      std::memset(&regs, 0, sizeof regs);
      EXPECT_EQ(brcm_unaligned_fp(pages.user(0x201), &c.insn, &regs), 0);
      EXPECT_EQ(atomic_read(&brcm_unaligned_fp_count), before + 1);
      for (unsigned i = 0; i < 8; i++) {
        bool moved = i >= c.offset && i < c.offset + c.size;
        unsigned m = i - c.offset;  // memory byte for image byte i
        if (c.store) {
          if (i < c.size) {
            EXPECT_EQ(mem[i], img_before[c.offset + i]) << i;
          } else {
            EXPECT_EQ(mem[i], mem_before[i]) << i;
          }
          EXPECT_EQ(img[i], img_before[i]) << i;
        } else {
          EXPECT_EQ(img[i], moved ? mem_before[m] : img_before[i]) << i;
        }
      }
      EXPECT_EQ(fpu.fpr[c.reg + 2], 0x0101010101010101ull * (c.reg + 2));
    }
  });
}

TEST_F(BmipsUser, UnalignedFpFaults) {
  const u32 lwc1 = 0xC4820001u, ldc1 = 0xD4820001u, sdc1 = 0xF4820001u;
  struct Case {
    u32 addr;
    u32 insn;
    int ret;
  };
  const Case cases[] = {
      {0x7FFFFFFDu, lwc1, -EINVAL},          // runs past the end of user space
      {0x7FFFFFF9u, ldc1, -EINVAL},
      {0x80000001u, lwc1, -EINVAL},          // kernel address
      {kUser + 0x2000 - 3, ldc1, -EFAULT},   // crosses into the unmapped page
      {kUser + 0x1001, sdc1, -EFAULT},       // unmapped page
  };
  with_user_page([&] {
    for (const Case& c : cases) {
      int before = atomic_read(&brcm_unaligned_fp_count);
      pt_regs regs;
      std::memset(&regs, 0, sizeof regs);
      void __user* p = reinterpret_cast<void __user*>(static_cast<uintptr_t>(c.addr));
      EXPECT_EQ(brcm_unaligned_fp(p, &c.insn, &regs), c.ret) << std::hex << c.addr;
      EXPECT_EQ(atomic_read(&brcm_unaligned_fp_count), before) << std::hex << c.addr;
    }
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
  });
}

// --- Module hook ----------------------------------------------------------------------

int g_hook_ret;
Elf32_Ehdr* g_hook_hdr;
int hook(Elf32_Ehdr* hdr, Elf32_Shdr*, char*, module*) {
  g_hook_hdr = hdr;
  return g_hook_ret;
}

KERNEL_TEST(BmipsModule, HookResultIsPassedOnWhenNotPositive) {
  Elf32_Ehdr* hdr = reinterpret_cast<Elf32_Ehdr*>(&g_hook_ret);
  module_frob_sections = nullptr;
  EXPECT_EQ(module_frob_arch_sections(hdr, nullptr, nullptr, nullptr), 0);
  module_frob_sections = hook;
  for (int ret : {0, -ENOEXEC, 5}) {
    g_hook_ret = ret;
    g_hook_hdr = nullptr;
    EXPECT_EQ(module_frob_arch_sections(hdr, nullptr, nullptr, nullptr), ret > 0 ? 0 : ret);
    EXPECT_EQ(g_hook_hdr, hdr);
  }
  module_frob_sections = nullptr;
}

// --- Segment control ------------------------------------------------------------------

KERNEL_TEST(BmipsSegments, ConfigurationText) {
  struct Case {
    u32 cfg;
    const char* text;
  };
  const Case cases[] = {
      // Unmapped modes: physical bits 15-9, caching bits 2-0, EU bit 3.
      {0x0003, "UK            000         3       0\n"},
      {0xFE5B, "USK           07f         3       1\n"},
      {0x0470, "UUSK          002         0       0\n"},
      {0x0260, "RSRVD         001         0       0\n"},
      {0x0040, "MUSUK         000         0       0\n"},
      // Mapped modes: physical only with EU, caching "U".
      {0x0413, "MK            UND         U       0\n"},
      {0x042B, "MSK           002         U       1\n"},
      {0xFE38, "MUSK          07f         U       1\n"},
  };
  for (const Case& c : cases) {
    char buf[64];
    int n = build_segment_config(buf, sizeof buf, c.cfg);
    EXPECT_STREQ(buf, c.text) << std::hex << c.cfg;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
  // A short buffer holds what fits; the length is what the whole text needs.
  char small[8];
  EXPECT_EQ(build_segment_config(small, sizeof small, 0x0003), 36);
  EXPECT_STREQ(small, "UK     ");
}

KERNEL_TEST(BmipsSegments, NoSegmentControlNoFile) {
  ASSERT_FALSE(cpu_has_segments());
  EXPECT_EQ(segments_info(), 0);
}

}  // namespace

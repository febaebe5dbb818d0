// Chip identification, options, pin multiplexing, reset and the BMIPS core registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "asm/hosted.h"
#include <krevo/types.h>
#include "krevo_test.h"
#include "sim/devices.h"

using namespace krevo;

namespace {

u32 rd(u32 phys) { return hw_io_read(phys, 4); }
void wr(u32 phys, u32 v) { hw_io_write(phys, 4, v); }

// The system type as the board start-up code builds it from the family register.
std::string system_type(u32 r) {
  u32 chip, sel;
  if (r >> 28) {
    chip = r >> 16;
    sel = r >> 24;
  } else {
    chip = r >> 8;
    sel = (r >> 24) & 0xF ? r >> 20 : r >> 16;
  }
  const char* kind = sel == 0x35 ? "DTV" : sel == 0x76 ? "DVD" : "STB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "BCM%04x%02X %s platform", chip, (r & 0xFF) + 0xA0, kind);
  return buf;
}

TEST(ChipCtrl, IdentifiesABcm7584A0WithSataAndUsb) {
  krevo_test::KernelEnv env;
  env.run([&] {
    u32 family = rd(0x10404000);
    EXPECT_EQ(family, 0x75840000u);
    EXPECT_EQ(system_type(family), "BCM7584A0 STB platform");
    EXPECT_EQ(rd(0x10404004), 0x75840000u);  // the product: the same chip and revision
    EXPECT_EQ(rd(0x10404004) >> 16, 0x7584u);
    // Option bits all clear: SATA (bit 19) and USB (bit 26) present.
    EXPECT_EQ(rd(0x10404030), 0u);
    EXPECT_EQ(rd(0x10404030) & ((1u << 19) | (1u << 26)), 0u);
    // Read-only.
    wr(0x10404000, 0x72520000);
    EXPECT_EQ(rd(0x10404000), 0x75840000u);
    // Byte reads see the lanes of the word.
    EXPECT_EQ(hw_io_read(0x10404002, 1), 0x84u);
    EXPECT_EQ(hw_io_read(0x10404002, 2), 0x7584u);
  });
  // The model can stand for another chip (for the identification check's tests).
  sim::chip_ctrl(env.board()).set_ids(0x72520000, 0x72520000);
  env.run([&] { EXPECT_EQ(rd(0x10404000), 0x72520000u); });
}

TEST(ChipCtrl, PinMultiplexingIsStoredWithoutReports) {
  krevo_test::KernelEnv env;
  env.run([&] {
    wr(0x10404138, (rd(0x10404138) & ~0xFFFFFFF0u) | 0x33333330u);
    EXPECT_EQ(rd(0x10404138), 0x33333330u);
    hw_io_write(0x1040415D, 1, 0xAA);
    EXPECT_EQ(rd(0x1040415C), 0x0000AA00u);
  });
  EXPECT_EQ(sim::chip_ctrl(env.board()).pinmux((0x138 - 0x100) / 4), 0x33333330u);
  EXPECT_EQ(env.board().bus().unmodelled_seen().count(0x10404138), 0u);
  // Registers of the block that nothing models behave as unmodelled ones.
  env.run([&] {
    wr(0x10404200, 0x1234);
    EXPECT_EQ(rd(0x10404200), 0x1234u);
  });
  EXPECT_EQ(env.board().bus().unmodelled_seen().count(0x10404200), 1u);
}

TEST(ChipCtrl, SoftwareMasterResetNeedsTheEnable) {
  krevo_test::KernelEnv env;
  int resets = 0, status = -1;
  env.board().exit_hook = [&](int s) {
    resets++;
    status = s;
  };
  env.run([&] {
    wr(0x10404308, 1);  // not enabled: nothing happens
    EXPECT_EQ(resets, 0);
    wr(0x10404308, 0);
    wr(0x10404304, rd(0x10404304) | 1);
    EXPECT_EQ(rd(0x10404304) & 1, 1u);
    EXPECT_EQ(resets, 0);
    wr(0x10404308, rd(0x10404308) | 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(status, sim::kChipResetExitStatus);
  });
}

TEST(BmipsCore, RegistersAtTheCoreBase) {
  krevo_test::KernelEnv env;
  sim::BmipsCore& core = sim::bmips_core(env.board());
  // The kernel forms the base from CP0 register 22 select 6 as (value & 0xFFFC0000)
  // | 0x80000000, and reaches it at physical = that - 0x80000000: 0x11F00000 on this
  // core.
  u32 base = 0;
  env.run([&] {
    base = ((hw_mfc0(22, 6) & 0xFFFC0000u) | 0x80000000u) - 0x80000000u;
    EXPECT_EQ(base, 0x11F00000u);
    EXPECT_EQ(base, sim::kBmipsCoreBase);
    // Reset-vector relocation of both threads.
    EXPECT_EQ(core.reset_vector(1), 0xBFC00000u);
    wr(base + 0x30000, 0x80080800);
    wr(base + 0x38000, 0xA0080800);
    EXPECT_EQ(rd(base + 0x30000), 0x80080800u);
    EXPECT_EQ(rd(base + 0x38000), 0xA0080800u);
    EXPECT_EQ(core.reset_vector(0), 0x80000000u);
    EXPECT_EQ(core.reset_vector(1), 0xA0000000u);
    // The read-ahead invalidate bit of register 0 acts at once; the rest is kept.
    wr(base, 0x00000011);
    wr(base, rd(base) | 0x100);
    EXPECT_EQ(rd(base), 0x00000011u);
    // Start-up tuning: clear bits 26-24 of register 0x0C, keeping the others.
    wr(base + 0x0C, 0x87654321);
    wr(base + 0x0C, rd(base + 0x0C) & ~0x07000000u);
    EXPECT_EQ(rd(base + 0x0C), 0x80654321u);
    for (u32 off : {0x4u, 0x8u, 0x1Cu, 0x20u, 0x20000u, 0x2001Cu}) {
      wr(base + off, off ^ 0x5A5A0000u);
      EXPECT_EQ(rd(base + off), off ^ 0x5A5A0000u) << off;
    }
  });
  EXPECT_TRUE(env.board().bus().unmodelled_seen().empty());
  env.run([&] { (void)rd(base + 0x100); });
  EXPECT_EQ(env.board().bus().unmodelled_seen().count(base + 0x100), 1u);
}

// A thread's relocation register places its vectors: the boot vectors (BEV) from the
// relocated reset vector + 0x200, the normal ones 0x400 above its KSEG0 view, where the
// kernel puts them for the BMIPS4380 (below them lie the reset entry and the BEV
// interrupt entry at +0x380). A thread never relocated takes its normal vectors at EBase.
TEST(BmipsCore, RelocationPlacesEachThreadsVectors) {
  krevo_test::KernelEnv env;
  struct Case {
    unsigned thread;
    u32 relocation;
    bool bev, iv, refill;
    unsigned code;
    u32 vector;
  };
  const Case cases[] = {
      {0, 0, false, false, false, sim::EXC_SYS, 0x80000180u},
      {0, 0, false, true, false, sim::EXC_INT, 0x80000200u},
      {0, 0, true, false, false, sim::EXC_SYS, 0xBFC00380u},
      {0, 0x80080800u, false, false, true, sim::EXC_TLBL, 0x80000400u},
      {0, 0x80080800u, false, false, false, sim::EXC_SYS, 0x80000580u},
      {0, 0x80080800u, false, true, false, sim::EXC_INT, 0x80000600u},
      {0, 0x80080800u, false, false, false, sim::EXC_INT, 0x80000580u},
      {0, 0x80080800u, true, false, false, sim::EXC_INT, 0x80000380u},
      {1, 0xA0080800u, false, true, false, sim::EXC_INT, 0x80000600u},
      {1, 0xA0080800u, false, false, false, sim::EXC_SYS, 0x80000580u},
      {1, 0xA0080800u, true, false, false, sim::EXC_INT, 0xA0000380u},
  };
  for (const Case& c : cases) {
    env.run([&] { wr(sim::kBmipsCoreBase + (c.thread ? 0x38000u : 0x30000u), c.relocation); });
    sim::Cpu& cpu = env.board().cpu(c.thread);
    std::uint32_t status = cpu.cp0[sim::C0_STATUS][0], cause = cpu.cp0[sim::C0_CAUSE][0];
    cpu.cp0[sim::C0_STATUS][0] = c.bev ? (status | sim::st::BEV) : (status & ~sim::st::BEV);
    cpu.cp0[sim::C0_CAUSE][0] = c.iv ? (cause | sim::ca::IV) : (cause & ~sim::ca::IV);
    EXPECT_EQ(cpu.vector_for(c.code, c.refill), c.vector)
        << "thread " << c.thread << " relocation " << std::hex << c.relocation << " code " << c.code;
    cpu.cp0[sim::C0_STATUS][0] = status;
    cpu.cp0[sim::C0_CAUSE][0] = cause;
  }
}

}  // namespace

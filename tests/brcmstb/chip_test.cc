// Chip identification and board set-up: the chip check, the feature flags, the wake-up
// timer's early programming and reads, MAC addresses, "sata3_ssc", the SATA3 PHY and USB
// set-up, the pin multiplexing, the partition map and the restart and halt hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "brcmstb_support.h"
#include "sim/firmware.h"
#include "sim/uart.h"

#include "asm/bootinfo.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/smp.h"
#include "asm/io.h"
#include "asm/time.h"

using namespace krevo;
using brcmstb_test::has;
using brcmstb_test::reset_platform;

namespace {

u32 rd(u32 phys) { return __raw_readl(phys_to_kseg0(phys)); }
void wr(u32 phys, u32 v) { __raw_writel(v, phys_to_kseg0(phys)); }

void hand_over(krevo_test::KernelEnv& env) {
  std::uint32_t w[4];
  env.board().firmware().entry_words(w);
  cfe_handle = w[0];
  cfe_entry = w[2];
  cfe_seal = w[3];
}

// The identifier is the family register >> 16 when its top nibble is set, else >> 8;
// BCM7584 and its 0x75845 form boot, with the revision in the low byte.
TEST(ChipId, AcceptedChipsAndRevision) {
  const std::pair<std::uint32_t, u32> cases[] = {{0x75840010, 0x7584}, {0x07584500, 0x75845}};
  for (auto [reg, id] : cases) {
    krevo_test::KernelEnv env(brcmstb_test::settings());
    sim::chip_ctrl(env.board()).set_ids(reg, reg);
    env.run([&, id = id, reg = reg] {
      EXPECT_EQ(bchip_family_id(), id);
      EXPECT_EQ(bchip_family_rev(), reg & 0xFF);
      bchip_check_compat();  // returns
    });
  }
}

TEST(ChipIdDeathTest, ForeignChipStopsTheBoot) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(brcmstb_test::settings());
        env.exit_on_kernel_stop();
        sim::chip_ctrl(env.board()).set_ids(0x72520000, 0x72520000);
        env.board().uart(0).set_sink([](const char* d, std::size_t n) { fwrite(d, 1, n, stderr); });
        hand_over(env);
        env.run([] {
          cfe_init(cfe_handle, 0, cfe_entry);
          cfe_die_drain_loops = 10;
          bchip_check_compat();
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "PANIC: BCM7584 kernel cannot boot on BCM7252 chip.\n\r\n");
}

// Option bit 19 takes SATA away, bit 26 USB; the others are always set.
TEST(ChipFeatures, OptionBits) {
  const std::pair<std::uint32_t, std::pair<int, int>> cases[] = {
      {0, {1, 1}}, {1u << 19, {0, 1}}, {1u << 26, {1, 0}}, {(1u << 19) | (1u << 26), {0, 0}}, {~0u ^ (5u << 24) ^ (1u << 19), {1, 1}}};
  for (auto [opts, want] : cases) {
    sim::Settings s = brcmstb_test::settings();
    s.chip_options = opts;
    krevo_test::KernelEnv env(s);
    env.run([&, want = want] {
      bmips_smp_enabled = brcm_pm_enabled = brcm_sata_enabled = brcm_usb_enabled = 0;
      bchip_set_features();
      EXPECT_EQ(brcm_sata_enabled, want.first) << std::hex << opts;
      EXPECT_EQ(brcm_usb_enabled, want.second) << std::hex << opts;
      EXPECT_EQ(bmips_smp_enabled, 1);
      EXPECT_EQ(brcm_pm_enabled, 1);
    });
  }
}

// The early set-up clears the timer event, sets 27,000,000 ticks a step keeping bits
// 25-31, restarts the counter at 0 and waits until it runs; GENET 0 gets its defaults.
KERNEL_TEST(ChipEarlySetup, WakeTimerAndGenetDefaults) {
  reset_platform();
  wr(0x10408E8C, 0xFE000005);
  wr(0x10408E84, 1234);
  bchip_early_setup();
  EXPECT_EQ(rd(0x10408E8C), 0xFE000000u | 27000000u);
  EXPECT_LT(rd(0x10408E84), 2u);
  EXPECT_EQ(rd(0x10408E80) & 1, 0u);
  const genet_platform_record& g = genet_pdata[0];
  EXPECT_EQ(g.base, 0x430000u);
  EXPECT_EQ(g.irq0, 25);
  EXPECT_EQ(g.irq1, 26);
  EXPECT_EQ(g.phy_type, BRCM_PHY_TYPE_INT);
  EXPECT_EQ(g.phy_id, 1);
}

// A torn pair (prescaler value not below a second's ticks) is read again; the elapsed
// count is taken modulo 2^32 across second boundaries.
KERNEL_TEST(WakeTimer, ReadRetriesATornPairAndElapsedWraps) {
  sim::wake_timer(env.board()).tear_next_pair();
  wktmr_time t;
  wktmr_read(&t);
  EXPECT_LE(t.pre, WKTMR_FREQ);
  EXPECT_GE(t.pre, 1u);

  struct Case {
    wktmr_time from, to;
    u32 ticks;
  };
  const Case cases[] = {
      {{5, 26999000}, {6, 1000}, 2000},
      {{5, 1000}, {5, 3000}, 2000},
      {{0xFFFFFFFF, 100}, {0, 200}, 27000100},
      {{0, 200}, {200, 100}, 199u * 27000000u + 26999900u},  // 5,399,999,900 mod 2^32
  };
  for (const Case& c : cases) EXPECT_EQ(wktmr_ticks_between(&c.from, &c.to), c.ticks);
}

// Each allocation hands out the primary address and moves its fifth byte on, wrapping
// without a carry; the indexed form leaves the primary address alone.
KERNEL_TEST(MacAddress, AllocationAndIndex) {
  const u8 start[6] = {0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc};
  std::memcpy(brcm_primary_macaddr, start, 6);
  u8 a[6], b[6];
  EXPECT_EQ(brcm_alloc_macaddr(a), 0);
  EXPECT_EQ(brcm_alloc_macaddr(b), 0);
  EXPECT_EQ(std::vector<u8>(a, a + 6), (std::vector<u8>{0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(std::vector<u8>(b, b + 6), (std::vector<u8>{0x00, 0x10, 0x18, 0xaa, 0xbc, 0xcc}));
  brcm_primary_macaddr[4] = 0xff;
  EXPECT_EQ(brcm_alloc_macaddr(a), 0);
  EXPECT_EQ(brcm_primary_macaddr[4], 0x00);
  EXPECT_EQ(brcm_primary_macaddr[3], 0xaa);
  EXPECT_EQ(brcm_get_macaddr(a, 1), 0);
  EXPECT_EQ(a[4], 0x01);
  EXPECT_EQ(brcm_primary_macaddr[4], 0x00);
  brcm_primary_macaddr[4] = 0xff;
  EXPECT_EQ(brcm_get_macaddr(a, 1), 0);
  EXPECT_EQ(a[4], 0x00);
  EXPECT_EQ(a[3], 0xaa);
}

// "sata3_ssc" alone enables every port; a list sets the bits of ports 0-31 only, and the
// mask (bits already set stay) changes only when some value was a port. Negative
// numbers are no port.
KERNEL_TEST(Sata3Ssc, OptionValues) {
  struct Case {
    const char* text;
    u32 mask;
  };
  const Case cases[] = {{"", 0xFFFFFFFF}, {"=0,1", 0x103}, {"=40", 0x100}, {"=-1", 0x100},
                        {"=-1,2", 0x104}, {"=31,32", 0x80000100}, {"=", 0x100}};
  for (const Case& c : cases) {
    sata3_enable_ssc = 0x100;
    char buf[16];
    std::strcpy(buf, c.text);
    EXPECT_EQ(sata3_ssc_setup(buf), 0);
    EXPECT_EQ(sata3_enable_ssc, c.mask) << c.text;
  }
}

// The PHY values land in each port's own PHY block; spread spectrum where the mask says;
// native command queuing is withdrawn even with no port implemented.
TEST(Sata3Init, PhyBlocksAndCapability) {
  for (std::uint32_t impl : {0x3u, 0x0u}) {
    sim::Settings s = brcmstb_test::settings();
    s.sata_ports_implemented = impl;
    krevo_test::KernelEnv env(s);
    std::string log;
    env.run([&] {
      sata3_enable_ssc = 0x2;
      LogCapture cap;
      bchip_sata3_init();
      log = cap.text();
    });
    sim::SataBlock& sata = sim::sata_block(env.board());
    EXPECT_EQ(sata.get(0x10181000), 0x00000001u);
    EXPECT_EQ(sata.get(0x10180024), 0u);
    if (impl) {
      EXPECT_EQ(sata.phy(0x1A0, 0x10180304) & 3, 3u);
      EXPECT_EQ(sata.phy(0x1A0, 0x1018030C), 0x3DFu);
      EXPECT_EQ(sata.phy(0x1A0, 0x10180310), 0x3DFu);
      EXPECT_EQ(sata.phy(0x1B0, 0x1018030C), 0x3DFu);
      EXPECT_EQ(sata.phy(0x1B0, 0x10180310), 0x083u);
      EXPECT_TRUE(has(log, "SATA3: enabling SSC on port 1\n")) << log;
      EXPECT_FALSE(has(log, "port 0")) << log;
    } else {
      EXPECT_EQ(sata.phy(0x1A0, 0x1018030C), 0u);
      EXPECT_FALSE(has(log, "SATA3")) << log;
    }
    // Bit 16 of the top control set around the capability write.
    std::vector<sim::RegStore::Write> top;
    for (const auto& w : sata.log())
      if (w.addr == 0x10180024 || w.addr == 0x10181000) top.push_back(w);
    EXPECT_EQ(top, (std::vector<sim::RegStore::Write>{{0x10180024, 0},
                                                       {0x10180024, 0x10000},
                                                       {0x10181000, 0x00000001},
                                                       {0x10180024, 0}}));
  }
}

// A boot loader that left the over-current polarity clear gets the default settings
// with the warning; either way the polarities are reported and the bridges set up.
TEST(UsbInit, PolarityRepairAndBridges) {
  for (bool ioc : {false, true}) {
    sim::Settings s = brcmstb_test::settings();
    s.usb_ioc_set = ioc;
    krevo_test::KernelEnv env(s);
    sim::RegStore& usb = sim::usb_block(env.board());
    usb.set(0x10480210, 0xFFFFFFFF);
    usb.set(0x1048020C, 0xFFFFFFFF);
    std::string log;
    env.run([&] {
      LogCapture cap;
      bchip_usb_init();
      log = cap.text();
    });
    EXPECT_EQ(has(log, "USB0: IOC was not set by the bootloader; forcing default settings\n"), !ioc)
        << log;
    EXPECT_TRUE(has(log, "USB0: power enable is active low; overcurrent is active low\n")) << log;
    EXPECT_EQ(usb.get(0x10480200), 0x33u);
    EXPECT_EQ(usb.get(0x10480210), 0xFFFFFFFEu);
    EXPECT_EQ(usb.get(0x1048020C), 0xFFFFF47Eu);
    EXPECT_EQ(usb.get(0x10480204) & (1u << 27), 1u << 27);
  }
}

// The pin-multiplexing fields, from all-ones registers: the final values per register,
// and the second GENET record's RVMII link on the BCM7584 board.
struct Field {
  u32 reg, clear, set;
};
const Field kPinmux7584[] = {
    {0x10404100, 0xFFF00000, 0x22200000}, {0x10404104, 0xFFFFFFFF, 0x22222222},
    {0x10404108, 0x0000FFFF, 0x00002222}, {0x10404134, 0xF000F000, 0x10001000},
    {0x10404138, 0xFFFFFFF0, 0x33333330}, {0x1040413C, 0x00FFFFFF, 0x00003333},
    {0x10404140, 0x3FFFF000, 0},          {0x10404144, 0x00000FFF, 0},
    {0x1040415C, 0x3FFCC000, 0x2AA80000}, {0x10404160, 0x00003FFF, 0x000002AA},
    {0x1040412C, 0x00FF0000, 0x00110000}, {0x10408504, 0x0000F0F0, 0x00004040},
    {0x10408500, 0x000F0000, 0x00010000},
};
const Field kPinmuxOther[] = {
    {0x10408504, 0xFF00F0F0, 0x55004040}, {0x10408508, 0x0FFFFFFF, 0x05555554},
    {0x10408514, 0x03FFFF00, 0x02AAAA00}, {0x1040412C, 0x00FF0000, 0x00110000},
    {0x10408500, 0x000F0000, 0x00010000}, {0x10404134, 0x0000F000, 0x00001000},
};

TEST(Pinmux, BoardTables) {
  struct Case {
    std::uint32_t product;
    const Field* fields;
    size_t n;
  };
  const Case cases[] = {{0x75840000, kPinmux7584, std::size(kPinmux7584)},
                        {0x72520000, kPinmuxOther, std::size(kPinmuxOther)}};
  for (const Case& c : cases) {
    krevo_test::KernelEnv env(brcmstb_test::settings());
    sim::chip_ctrl(env.board()).set_ids(0x75840000, c.product);
    env.run([&] {
      reset_platform();
      for (size_t i = 0; i < c.n; i++) wr(c.fields[i].reg, 0xFFFFFFFF);
      board_pinmux_setup();
      for (size_t i = 0; i < c.n; i++)
        EXPECT_EQ(rd(c.fields[i].reg), ~c.fields[i].clear | c.fields[i].set)
            << std::hex << c.fields[i].reg;
      if (c.product == 0x75840000) {
        EXPECT_EQ(genet_pdata[1].phy_type, BRCM_PHY_TYPE_RVMII);
        EXPECT_EQ(genet_pdata[1].phy_id, BRCM_PHY_ID_NONE);
        EXPECT_EQ(genet_pdata[1].phy_speed, 100);
      } else {
        EXPECT_EQ(genet_pdata[1].phy_type, 0);
      }
      EXPECT_EQ(genet_pdata[1].base, 0u);
    });
  }
}

// The fixed partitions and the OCAP record.
KERNEL_TEST(BoardData, PartitionMapAndOcap) {
  mtd_partition* p;
  ASSERT_EQ(board_get_partition_map(&p), 3);
  EXPECT_STREQ(p[0].name, "complete");
  EXPECT_EQ(p[0].offset, 0u);
  EXPECT_EQ(p[0].size, 0u);
  EXPECT_STREQ(p[1].name, "kernel");
  EXPECT_EQ(p[1].offset, 0u);
  EXPECT_EQ(p[1].size, 0x600000u);
  EXPECT_STREQ(p[2].name, "rootfs");
  EXPECT_EQ(p[2].offset, 0x600000u);
  EXPECT_EQ(p[2].size, 0u);
  brcm_mtd_ocap_start = 0x1000000;
  brcm_mtd_ocap_len = 0x200000;
  brcm_ocap_info info;
  brcm_get_ocap_info(&info);
  EXPECT_EQ(info.ocap_part_start, 0x1000000u);
  EXPECT_EQ(info.ocap_part_len, 0x200000u);
  EXPECT_EQ(info.docsis_platform, 0u);
  brcm_mtd_ocap_start = brcm_mtd_ocap_len = 0;
}

// Restart resets the chip through its software master reset (the run ends with 100);
// halt and power-off end it through the firmware exit with 0.
TEST(MachineHooksDeathTest, RestartResetsHaltEnds) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(brcmstb_test::settings());
        env.board().exit_hook = [](int status) { std::_Exit(status); };
        env.run([] { brcm_machine_restart(nullptr); });
        std::exit(1);
      },
      ::testing::ExitedWithCode(100), "");
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(brcmstb_test::settings());
        env.board().exit_hook = [](int status) { std::_Exit(status); };
        hand_over(env);
        env.run([] { brcm_machine_halt(); });
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Platform devices: the level-3 set-up (UARTs, USB hosts from the capability words,
// GENET with the board's PHY settings, SD/SDIO, SATA) and the level-7 flash set-up over
// the EBI chip selects, with their boot options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brcmstb_support.h"

#include <krevo/mtd/physmap.h>
#include <krevo/slab.h>
#include <krevo/serial_8250.h>
#include <krevo/spi/flash.h>
#include "asm/io.h"

using namespace krevo;
using brcmstb_test::device_list;
using brcmstb_test::has;
using brcmstb_test::reset_platform;

namespace {

struct Res {
  u32 start, end;
  unsigned long flags;
  bool operator==(const Res&) const = default;
};
constexpr unsigned long M = IORESOURCE_MEM, I = IORESOURCE_IRQ;

std::vector<Res> resources_of(const char* name, int id) {
  std::vector<Res> out;
  platform_device* p = platform_device_find(name, id);
  if (!p) return out;
  for (u32 i = 0; i < p->num_resources; i++)
    out.push_back({p->resource[i].start, p->resource[i].end, p->resource[i].flags});
  return out;
}

template <typename T>
const T* pdata(const char* name, int id) {
  platform_device* p = platform_device_find(name, id);
  return p ? static_cast<const T*>(p->dev.platform_data) : nullptr;
}

// The GENET defaults the early set-up gives record 0.
void genet_defaults() {
  genet_pdata[0] = {0x430000, 25, 26, BRCM_PHY_TYPE_INT, 1, 0, {}};
}

std::string setup_devices() {
  LogCapture cap;
  EXPECT_EQ(platform_devices_setup(), 0);
  return cap.text();
}

// The default board: every device with its resources and DMA masks.
KERNEL_TEST(PlatformDevices, DefaultBoard) {
  reset_platform();
  genet_defaults();
  std::string log = setup_devices();
  EXPECT_EQ(device_list(),
            "serial8250.0\nehci-brcm.0\nohci-brcm.0\nehci-brcm.1\nohci-brcm.1\nbcmgenet.0\n"
            "sdhci-brcmstb.0\nsdhci-brcmstb.1\nahci.0\n");
  struct Case {
    const char* name;
    int id;
    std::vector<Res> res;
    bool dma;
  };
  const Case cases[] = {
      {"serial8250", 0, {}, false},
      {"ehci-brcm", 0, {{0x10480300, 0x104803FF, M}, {66, 66, I}}, true},
      {"ohci-brcm", 0, {{0x10480400, 0x104804FF, M}, {67, 67, I}}, true},
      {"ehci-brcm", 1, {{0x10480500, 0x104805FF, M}, {68, 68, I}}, true},
      {"ohci-brcm", 1, {{0x10480600, 0x104806FF, M}, {69, 69, I}}, true},
      {"bcmgenet", 0, {{0x10430000, 0x10434FFF, M}, {25, 25, I}, {26, 26, I}}, false},
      {"sdhci-brcmstb", 0, {{0x10410000, 0x104100FF, M}, {0x10410100, 0x104101FF, M}, {83, 83, I}}, false},
      {"sdhci-brcmstb", 1, {{0x10410200, 0x104102FF, M}, {0x10410300, 0x104103FF, M}, {84, 84, I}}, false},
      {"ahci", 0, {{0x10181000, 0x10190FFF, M}, {40, 40, I}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resources_of(c.name, c.id), c.res) << c.name << "." << c.id;
    platform_device* p = platform_device_find(c.name, c.id);
    ASSERT_NE(p, nullptr);
    if (c.dma) {
      ASSERT_NE(p->dev.dma_mask, nullptr);
      EXPECT_EQ(*p->dev.dma_mask, 0xFFFFFFFFull);
      EXPECT_EQ(p->dev.coherent_dma_mask, 0xFFFFFFFFull);
    } else {
      EXPECT_EQ(p->dev.dma_mask, nullptr) << c.name;
    }
  }
  // The memory resources are in the I/O-memory tree.
  EXPECT_NE(iomem_resource.child, nullptr);

  // Three ports and the all-zero terminator.
  const auto* ports = pdata<plat_serial8250_port>("serial8250", 0);
  ASSERT_NE(ports, nullptr);
  const u32 regs[3] = {0x10406800, 0x10406840, 0x10406880};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ports[i].mapbase, regs[i]);
    EXPECT_EQ(ports[i].irq, 62u + i);
    EXPECT_EQ(ports[i].uartclk, 81000000u);
    EXPECT_EQ(ports[i].regshift, 2);
    EXPECT_EQ(ports[i].iotype, 3);
    EXPECT_EQ(ports[i].flags, 0x88000040u);
    EXPECT_EQ(ports[i].type, 4u);
  }
  const plat_serial8250_port zero = {};
  EXPECT_EQ(std::memcmp(&ports[3], &zero, sizeof(zero)), 0);

  const auto* g = pdata<bcmgenet_platform_data>("bcmgenet", 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->mdio_enabled, 1);
  EXPECT_EQ(g->phy_interface, 0);
  EXPECT_EQ(g->phy_address, 1);
  EXPECT_EQ(g->genet_version, 2);
  EXPECT_EQ(std::vector<u8>(g->mac_address, g->mac_address + 6),
            (std::vector<u8>{0x00, 0x10, 0x18, 0x75, 0x84, 0x01}));
  EXPECT_TRUE(has(log, "USB0: power enable is active low")) << log;
}

// Capability words: an absent controller still takes its kind's next number, a third of
// a kind is skipped, kinds 2 and 3 are no host; no USB at all when the chip has none.
TEST(PlatformDevices, UsbCapabilityWords) {
  sim::Settings s = brcmstb_test::settings();
  const std::uint32_t caps[8] = {0x00480301, 0x00480405, 0x00480500, 0x00480605,
                                 0x00480701, 0x00480909, 0x00480A0D, 0};
  std::copy(caps, caps + 8, s.usb_caps);
  krevo_test::KernelEnv env(s);
  env.run([] {
    reset_platform();
    setup_devices();
    EXPECT_EQ(device_list(), "serial8250.0\nehci-brcm.0\nohci-brcm.0\nohci-brcm.1\n"
                             "sdhci-brcmstb.0\nsdhci-brcmstb.1\nahci.0\n");
    EXPECT_EQ(resources_of("ohci-brcm", 1), (std::vector<Res>{{0x10480600, 0x104806FF, M}, {69, 69, I}}));

    reset_platform();
    brcm_usb_enabled = 0;
    brcm_sata_enabled = 0;
    std::string log = setup_devices();
    EXPECT_EQ(device_list(), "serial8250.0\nsdhci-brcmstb.0\nsdhci-brcmstb.1\n");
    EXPECT_FALSE(has(log, "USB0")) << log;
  });
}

// The board's PHY settings as the GENET platform data shows them.
KERNEL_TEST(PlatformDevices, EthernetPhySettings) {
  struct Case {
    const char* phy;
    const char* addr;
    int no_mdio;
    int mode, phy_addr;
    bool warning;
  };
  const Case cases[] = {
      {"RGMII", "probe", 0, 10, -1, false}, {"RGMII", "32", 0, 10, 1, true},
      {"MII", "abc", 0, 1, 1, true},        {"MII", "-1", 0, 1, 1, true},
      {"RVMII", "5", 0, 5, 5, false},       {"RGMII_NO_ID", "31", 0, 7, 31, false},
      {"", "9", 0, 0, 1, false},            {"INT", "9", 0, 0, 1, false},
      {"XYZ", "probe", 0, 0, 1, false},     {"MII", "3", 1, 1, -2, false},
      {"rgmii", "3", 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    reset_platform();
    genet_defaults();
    std::strcpy(brcm_eth0_phy, c.phy);
    std::strcpy(brcm_eth0_phyaddr, c.addr);
    brcm_eth0_no_mdio = c.no_mdio;
    brcm_eth0_speed = 1000;
    std::string log = setup_devices();
    const auto* g = pdata<bcmgenet_platform_data>("bcmgenet", 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->phy_interface, c.mode) << c.phy << " " << c.addr;
    EXPECT_EQ(g->phy_address, c.phy_addr) << c.phy << " " << c.addr;
    EXPECT_EQ(g->phy_speed, 1000);
    EXPECT_EQ(has(log, "Invalid ETH0_PHYADDR, ignoring\n"), c.warning) << c.phy << " " << c.addr;
  }
  // A second MAC gets the next address and its own record.
  reset_platform();
  genet_defaults();
  genet_pdata[1] = {0x4B0000, 27, 28, BRCM_PHY_TYPE_RVMII, BRCM_PHY_ID_NONE, 100, {}};
  setup_devices();
  const auto* g1 = pdata<bcmgenet_platform_data>("bcmgenet", 1);
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(g1->phy_interface, 5);
  EXPECT_EQ(g1->phy_address, -2);
  EXPECT_EQ(g1->phy_speed, 100);
  EXPECT_EQ(g1->mac_address[4], 0x85);
  EXPECT_EQ(resources_of("bcmgenet", 1),
            (std::vector<Res>{{0x104B0000, 0x104B4FFF, M}, {27, 27, I}, {28, 28, I}}));
  EXPECT_EQ(brcm_primary_macaddr[4], 0x84);
}

KERNEL_TEST(PlatformDevices, NoMmcOption) {
  reset_platform();
  char empty[] = "";
  EXPECT_EQ(nommc_setup(empty), 0);
  std::string log = setup_devices();
  EXPECT_TRUE(has(log, "SDIO_0: disabled via command line\nSDIO_1: disabled via command line\n"))
      << log;
  EXPECT_EQ(platform_device_find("sdhci-brcmstb", 0), nullptr);
  EXPECT_EQ(platform_device_find("sdhci-brcmstb", 1), nullptr);
}

// "nandcs" takes chip selects 0-4 only; "spics" one number.
KERNEL_TEST(FlashOptions, NandcsAndSpics) {
  reset_platform();
  char a[] = "=5,-1,7";
  EXPECT_EQ(nandcs_setup(a), 0);
  char b[] = "=0x3";
  EXPECT_EQ(spics_setup(b), 0);
  char c[] = "";
  EXPECT_EQ(spics_setup(c), 0);
  // None of the NAND numbers named a chip select; chip selects 0 and 1 are SPI, but the
  // NAND controller's mark on 0 wins. No NOR: the first typed one is primary.
  std::strcpy(brcm_mtd_flash_type, "NOR");
  LogCapture cap;
  EXPECT_EQ(brcmstb_mtd_setup(), 0);
  EXPECT_TRUE(has(cap.text(),
                  "EBI CS0: setting up NAND flash (primary)\nEBI CS1: setting up SPI flash\n"))
      << cap.text();
  EXPECT_EQ(cs_info[2].type, static_cast<u32>(BRCM_FLASH_NONE));
  const auto* spi = pdata<brcmspi_platform_data>("spi_brcmstb", 0);
  ASSERT_NE(spi, nullptr);
  EXPECT_EQ(spi->flash_cs, 0x3u);
  EXPECT_EQ(resources_of("spi_brcmstb", 0),
            (std::vector<Res>{{0x10413200, 0x10413387, M}, {32, 32, I},
                              {0x10413000, 0x1041304F, M}, {0x10413100, 0x10413123, M}}));
}

sim::Settings flash_board(std::uint32_t nand_select, std::uint32_t spi_select,
                          std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> cs) {
  sim::Settings s = brcmstb_test::settings();
  s.nand_cs_select = nand_select;
  s.ebi_spi_cs = spi_select;
  unsigned j = 0;
  for (auto [base, config] : cs) {
    s.ebi_cs_base[j] = base;
    s.ebi_cs_config[j] = config;
    j++;
  }
  return s;
}

std::string mtd_setup(const char* flash_type, const char* nandcs, int result = 0) {
  reset_platform();
  std::strcpy(brcm_mtd_flash_type, flash_type);
  if (nandcs) {
    char buf[16];
    std::strcpy(buf, nandcs);
    (void)nandcs_setup(buf);
  }
  LogCapture cap;
  EXPECT_EQ(brcmstb_mtd_setup(), result);
  return cap.text();
}

// The default board: NAND on chip select 0 with the partition map.
KERNEL_TEST(FlashSetup, DefaultNand) {
  std::string log = mtd_setup("NAND", nullptr);
  EXPECT_EQ(log, "EBI CS0: setting up NAND flash (primary)\n");
  const auto* nand = pdata<brcmnand_platform_data>("brcmnand", 0);
  ASSERT_NE(nand, nullptr);
  EXPECT_EQ(nand->chip_select, 0);
  EXPECT_EQ(nand->nr_parts, 3);
  EXPECT_EQ(nand->parts, fixed_partition_map);
  EXPECT_EQ(device_list(), "brcmnand.0\n");
  // Nothing with "noflash".
  reset_platform();
  char empty[] = "";
  EXPECT_EQ(noflash_setup(empty), 0);
  EXPECT_EQ(brcmstb_mtd_setup(), 0);
  EXPECT_EQ(device_list(), "");
}

// Primary SPI on chip select 1 and NOR on 0: the SPI controller with its mask, the SPI
// flash on the test's bus 0, the NOR device without partitions; without a bus the SPI
// flash fails with its messages and the rest is still set up.
TEST(FlashSetup, SpiPrimaryNorSecond) {
  krevo_test::KernelEnv env(flash_board(0, 1u << 9, {{0x1C00000D, 0x11}}));
  env.run([] {
    spi_master* master = static_cast<spi_master*>(kzalloc(sizeof(spi_master), GFP_KERNEL));
    new (&master->dev) device{};
    master->bus_num = 0;
    ASSERT_EQ(spi_register_master(master), 0);
    std::string log = mtd_setup("SPI", nullptr);
    EXPECT_EQ(log, "EBI CS1: setting up SPI flash (primary)\nEBI CS0: setting up NOR flash\n");
    EXPECT_EQ(device_list(), "spi_brcmstb.0\nphysmap-flash.0\n");
    EXPECT_EQ(pdata<brcmspi_platform_data>("spi_brcmstb", 0)->flash_cs, 0x2u);
    spi_device* flash = master->devices[0];
    ASSERT_NE(flash, nullptr);
    EXPECT_STREQ(flash->modalias, "m25p80");
    EXPECT_EQ(flash->chip_select, 1);
    EXPECT_EQ(flash->mode, 3);
    EXPECT_EQ(flash->max_speed_hz, 0u);
    const auto* fd = static_cast<const flash_platform_data*>(flash->dev.platform_data);
    EXPECT_EQ(fd->nr_parts, 3u);
    EXPECT_EQ(fd->parts, fixed_partition_map);
    EXPECT_EQ(resources_of("physmap-flash", 0), (std::vector<Res>{{0x1C000000, 0x1FFFFFFF, M}}));
    const auto* nor = pdata<physmap_flash_data>("physmap-flash", 0);
    EXPECT_EQ(nor->width, 2u);
    EXPECT_EQ(nor->nr_parts, 0u);
    EXPECT_EQ(nor->parts, nullptr);
    spi_unregister_master(master);

    log = mtd_setup("SPI", nullptr);
    EXPECT_TRUE(has(log, "brcm_setup_spi_flash: can't locate SPI master\n"
                         "brcm_setup_cs: can't register SPI flash (error -19)\n"
                         "EBI CS0: setting up NOR flash\n"))
        << log;
    EXPECT_EQ(device_list(), "spi_brcmstb.0\nphysmap-flash.0\n");
  });
}

// "nandcs" turns a NOR chip select into NAND that is never primary, unless nothing
// else matches and it is the first typed one; no flash at all is -ENODEV.
TEST(FlashSetup, NandcsAndNoFlash) {
  {
    krevo_test::KernelEnv env(flash_board(0, 0, {{0x1C00000D, 0x1}, {0x1800000D, 0x1}}));
    env.run([] {
      std::string log = mtd_setup("NOR", "=0");
      EXPECT_EQ(log, "EBI CS1: setting up NOR flash (primary)\nEBI CS0: setting up NAND flash\n");
      EXPECT_EQ(pdata<brcmnand_platform_data>("brcmnand", 0)->nr_parts, 0);
      EXPECT_EQ(pdata<physmap_flash_data>("physmap-flash", 0)->nr_parts, 3u);
      EXPECT_EQ(pdata<physmap_flash_data>("physmap-flash", 0)->width, 1u);
    });
  }
  {
    krevo_test::KernelEnv env(flash_board(0, 0, {{0x1C00000D, 0x1}}));
    env.run([] {
      std::string log = mtd_setup("NOR", "=0");
      EXPECT_EQ(log, "EBI CS0: setting up NAND flash (primary)\n");
      EXPECT_EQ(pdata<brcmnand_platform_data>("brcmnand", 0)->nr_parts, 3);
      // The chip-select registers go back as start-up read them.
      __raw_writel(0, phys_to_kseg0(0x10410C00));
      __raw_writel(0, phys_to_kseg0(0x10410C04));
      ebi_restore_settings();
      EXPECT_EQ(__raw_readl(phys_to_kseg0(0x10410C00)), 0x1C00000Du);
      EXPECT_EQ(__raw_readl(phys_to_kseg0(0x10410C04)), 0x1u);
    });
  }
  {
    krevo_test::KernelEnv env(flash_board(0, 0, {}));
    env.run([] {
      std::string log = mtd_setup("NAND", nullptr, -ENODEV);
      EXPECT_EQ(log, "EBI: No flash devices detected\n");
      EXPECT_EQ(device_list(), "");
    });
  }
}

KERNEL_TEST(PlatformOptions, PcibiosOff) {
  reset_platform();
  brcm_pcie_enabled = 1;
  char other[] = "on";
  EXPECT_EQ(brcmstb_pcibios_setup(other), other);
  EXPECT_EQ(brcm_sata_enabled, 1);
  char off[] = "off";
  EXPECT_EQ(brcmstb_pcibios_setup(off), nullptr);
  EXPECT_EQ(brcm_sata_enabled, 0);
  EXPECT_EQ(brcm_pcie_enabled, 0);
}

}  // namespace

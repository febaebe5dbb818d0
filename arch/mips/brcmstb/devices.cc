// The chip's platform devices: UARTs, USB hosts, GENET Ethernet MACs, SD/SDIO hosts,
// SATA (level 3) and the flash devices behind the EBI chip selects (level 7), with the
// boot options that switch them.
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/mtd/physmap.h>
#include <krevo/platform_device.h>
#include <krevo/printk.h>
#include <krevo/serial_8250.h>
#include <krevo/slab.h>
#include <krevo/spi/flash.h>
#include <krevo/spi/spi.h>
#include <krevo/string.h>
#include "asm/brcmstb.h"
#include "asm/io.h"

namespace krevo {

ebi_cs_info cs_info[NUM_CS];

namespace {

bool nommc;
bool noflash;
bool nandcs[NUM_CS];
u32 extra_spi_cs;
int nor_id, nand_id;
bool spi_master_registered;

constexpr u64 DMA_MASK_32 = 0xFFFFFFFFull;
constexpr u32 UPF_BOARD_FLAGS = UPF_IOREMAP | UPF_FIXED_TYPE | UPF_SKIP_TEST;
static_assert(UPF_BOARD_FLAGS == 0x88000040);

enum : u32 {
  USB_CAPS = 0x10480000,
  EBI_CS_BASE0 = 0x10410C00,
  EBI_CS_CONFIG0 = 0x10410C04,
  EBI_CS_SPI_SELECT = 0x10410D20,
  NAND_CS_NAND_SELECT = 0x10412814,
};
constexpr u32 REG_BASE = 0x10000000;

const char* const type_names[] = {"NONE", "NOR", "NAND", "SPI"};

u32 rd(u32 phys) { return __raw_readl(phys_to_kseg0(phys)); }

constexpr resource mem_res(u32 start, u32 len) {
  return {start, start + len - 1, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}
constexpr resource irq_res(u32 irq) {
  return {irq, irq, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
}

// Allocates and adds a device with copies of its resources and data; released silently
// on any failure.
platform_device* add_device(const char* name, int id, const resource* res, unsigned nres,
                            const void* data, size_t size, u64 dma_mask = 0) {
  platform_device_info info = {nullptr, nullptr, name, id, res, nres, data, size, dma_mask};
  platform_device* pdev = platform_device_register_full(&info);
  return IS_ERR(pdev) ? nullptr : pdev;
}

void register_uarts() {
  plat_serial8250_port ports[4] = {};
  constexpr u32 regs[3] = {0x10406800, 0x10406840, 0x10406880};
  constexpr unsigned irqs[3] = {62, 63, 64};
  const unsigned long clocks[3] = {brcm_base_baud0 * 16, brcm_base_baud * 16, brcm_base_baud * 16};
  for (int i = 0; i < 3; i++) {
    ports[i].mapbase = regs[i];
    ports[i].irq = irqs[i];
    ports[i].uartclk = static_cast<unsigned>(clocks[i]);
    ports[i].regshift = 2;
    ports[i].iotype = UPIO_MEM32;
    ports[i].flags = UPF_BOARD_FLAGS;
    ports[i].type = PORT_16550A;
  }
  (void)add_device("serial8250", 0, nullptr, 0, ports, sizeof(ports));
}

// The PHY layer's interface modes for the board's PHY types.
enum : int { PHY_MODE_NA = 0, PHY_MODE_MII = 1, PHY_MODE_REVMII = 5, PHY_MODE_RGMII = 7,
             PHY_MODE_RGMII_TXID = 10 };

void apply_eth0_settings() {
  genet_platform_record& g = genet_pdata[0];
  static constexpr struct {
    const char* name;
    int type;
  } phy_types[] = {{"INT", BRCM_PHY_TYPE_INT},     {"MII", BRCM_PHY_TYPE_MII},
                   {"RVMII", BRCM_PHY_TYPE_RVMII}, {"RGMII", BRCM_PHY_TYPE_RGMII},
                   {"RGMII_NO_ID", BRCM_PHY_TYPE_RGMII_NO_ID}};
  for (const auto& t : phy_types)
    if (strcmp(brcm_eth0_phy, t.name) == 0) g.phy_type = t.type;
  if (brcm_eth0_speed) g.phy_speed = static_cast<int>(brcm_eth0_speed);
  if (brcm_eth0_no_mdio) {
    g.phy_id = BRCM_PHY_ID_NONE;
  } else if (g.phy_type != BRCM_PHY_TYPE_INT) {
    if (strcmp(brcm_eth0_phyaddr, "probe") == 0) {
      g.phy_id = BRCM_PHY_ID_AUTO;
    } else {
      int addr;
      if (kstrtoint(brcm_eth0_phyaddr, 10, &addr) != 0 || addr < 0 || addr > 31) {
        pr_warn("Invalid ETH0_PHYADDR, ignoring\n");
        addr = 1;
      }
      g.phy_id = addr;
    }
  }
}

void register_genet(int index) {
  genet_platform_record& g = genet_pdata[index];
  (void)brcm_get_macaddr(g.macaddr, index);
  bcmgenet_platform_data pd = {};
  pd.mdio_enabled = 1;
  pd.phy_address = g.phy_id;
  switch (g.phy_type) {
    case BRCM_PHY_TYPE_INT:
      pd.phy_interface = PHY_MODE_NA;
      pd.phy_address = 1;
      break;
    case BRCM_PHY_TYPE_MII: pd.phy_interface = PHY_MODE_MII; break;
    case BRCM_PHY_TYPE_RVMII: pd.phy_interface = PHY_MODE_REVMII; break;
    case BRCM_PHY_TYPE_RGMII: pd.phy_interface = PHY_MODE_RGMII_TXID; break;
    case BRCM_PHY_TYPE_RGMII_NO_ID: pd.phy_interface = PHY_MODE_RGMII; break;
    default: break;
  }
  pd.phy_speed = g.phy_speed;
  memcpy(pd.mac_address, g.macaddr, 6);
  pd.genet_version = 2;
  const resource res[] = {mem_res(REG_BASE + g.base, 0x5000), irq_res(static_cast<u32>(g.irq0)),
                          irq_res(static_cast<u32>(g.irq1))};
  (void)add_device("bcmgenet", index, res, ARRAY_SIZE(res), &pd, sizeof(pd));
}

}  // namespace

void brcm_add_usb_host(bool ohci, int id, u32 offset) {
  constexpr u32 irqs[2][2] = {{66, 68}, {67, 69}};
  const resource res[] = {mem_res(REG_BASE + offset, 256), irq_res(irqs[ohci][id])};
  (void)add_device(ohci ? "ohci-brcm" : "ehci-brcm", id, res, ARRAY_SIZE(res), nullptr, 0,
                   DMA_MASK_32);
}

void brcm_add_sdio_host(int id, u32 cfg, u32 host, u32 irq) {
  const resource res[] = {mem_res(host, 256), mem_res(cfg, 256), irq_res(irq)};
  (void)add_device("sdhci-brcmstb", id, res, ARRAY_SIZE(res), nullptr, 0);
}

int platform_devices_setup() {
  register_uarts();

  if (brcm_usb_enabled) {
    bchip_usb_init();
    int count[2] = {0, 0};  // EHCI, OHCI
    for (u32 i = 0; i < 8; i++) {
      u32 cap = rd(USB_CAPS + 4 * i);
      u32 kind = (cap >> 2) & 3;
      if (kind > 1) continue;
      if ((cap & 1) && count[kind] < 2) brcm_add_usb_host(kind == 1, count[kind], cap & ~0xFFu);
      count[kind]++;
    }
  }

  apply_eth0_settings();
  for (int i = 0; i < 2; i++)
    if (genet_pdata[i].base) register_genet(i);

  constexpr struct {
    u32 host, cfg, irq;
  } sdio[2] = {{0x10410000, 0x10410100, 83}, {0x10410200, 0x10410300, 84}};
  for (int i = 0; i < 2; i++) {
    if (nommc)
      pr_info("SDIO_%d: disabled via command line\n", i);
    else
      brcm_add_sdio_host(i, sdio[i].cfg, sdio[i].host, sdio[i].irq);
  }

  if (brcm_sata_enabled) {
    const resource res[] = {mem_res(0x10181000, 0x10000), irq_res(40)};
    (void)add_device("ahci", 0, res, ARRAY_SIZE(res), nullptr, 0, DMA_MASK_32);
  }
  return 0;
}
arch_initcall(platform_devices_setup);

int brcm_setup_spi_master(u32 cs_mask) {
  const resource res[] = {
      {0x10413200, 0x10413387, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
      irq_res(32),
      {0x10413000, 0x1041304F, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
      {0x10413100, 0x10413123, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
  };
  brcmspi_platform_data pd = {cs_mask};
  if (!add_device("spi_brcmstb", 0, res, ARRAY_SIZE(res), &pd, sizeof(pd))) return -ENODEV;
  spi_master_registered = true;
  return 0;
}

int brcm_setup_spi_flash(int cs, int nr_parts, mtd_partition* parts) {
  spi_master* master = spi_busnum_to_master(0);
  if (!master) {
    pr_warn("%s: can't locate SPI master\n", "brcm_setup_spi_flash");
    return -ENODEV;
  }
  auto* pdata = static_cast<flash_platform_data*>(kzalloc(sizeof(flash_platform_data), GFP_KERNEL));
  if (!pdata) return -ENOMEM;
  pdata->parts = parts;
  pdata->nr_parts = static_cast<unsigned>(nr_parts);
  spi_board_info info = {};
  strlcpy(info.modalias, "m25p80", sizeof(info.modalias));
  info.platform_data = pdata;
  info.bus_num = 0;
  info.chip_select = static_cast<u16>(cs);
  info.mode = 3;
  if (!spi_new_device(master, &info)) {
    pr_warn("%s: can't add SPI device\n", "brcm_setup_spi_flash");
    kfree(pdata);
    return -ENODEV;
  }
  return 0;
}

void brcm_setup_cs(int cs, int nr_parts, mtd_partition* parts) {
  const ebi_cs_info& info = cs_info[cs];
  switch (info.type) {
    case BRCM_FLASH_NOR: {
      physmap_flash_data pd = {};
      pd.width = info.width;
      pd.nr_parts = static_cast<u32>(nr_parts);
      pd.parts = parts;
      const resource res = mem_res(info.base, info.size);
      (void)add_device("physmap-flash", nor_id++, &res, 1, &pd, sizeof(pd));
      break;
    }
    case BRCM_FLASH_NAND: {
      brcmnand_platform_data pd = {cs, nr_parts, parts};
      (void)add_device("brcmnand", nand_id++, nullptr, 0, &pd, sizeof(pd));
      break;
    }
    case BRCM_FLASH_SPI: {
      if (!spi_master_registered && brcm_setup_spi_master(extra_spi_cs | (1u << cs)) != 0) {
        pr_warn("%s: can't register SPI master (error %d)\n", "brcm_setup_cs", -ENODEV);
        break;
      }
      int ret = brcm_setup_spi_flash(cs, nr_parts, parts);
      if (ret) pr_warn("%s: can't register SPI flash (error %d)\n", "brcm_setup_cs", ret);
      break;
    }
    default: break;
  }
}

int brcmstb_mtd_setup() {
  if (noflash) return 0;
  mtd_partition* parts;
  int nr_parts = board_get_partition_map(&parts);
  if (nr_parts <= 0) {
    // No map: the whole device as one.
    pr_warn("warning: unable to build a flash partition map, using entire device\n");
    nr_parts = 0;
    parts = nullptr;
  }

  int primary_type = BRCM_FLASH_NAND;
  for (int t = BRCM_FLASH_NOR; t <= BRCM_FLASH_SPI; t++)
    if (strcmp(brcm_mtd_flash_type, type_names[t]) == 0) primary_type = t;

  u32 spi_select = rd(EBI_CS_SPI_SELECT), nand_select = rd(NAND_CS_NAND_SELECT);
  int primary = -1, first = -1;
  for (int j = 0; j < NUM_CS; j++) {
    ebi_cs_info& info = cs_info[j];
    info.base_reg = rd(EBI_CS_BASE0 + 8 * j);
    info.config_reg = rd(EBI_CS_CONFIG0 + 8 * j);
    u32 code = info.base_reg & 0xF;
    info.size = 8192u << code;
    info.base = info.base_reg & ~((1u << (code + 13)) - 1);
    info.width = (info.config_reg & (1u << 4)) ? 2 : 1;
    u32 type = (info.config_reg & 1) ? BRCM_FLASH_NOR : BRCM_FLASH_NONE;
    if ((extra_spi_cs & (1u << j)) || (spi_select & ((1u << j) | (1u << (j + 8)))))
      type = BRCM_FLASH_SPI;
    if (nand_select & (1u << (j + 8))) type = BRCM_FLASH_NAND;
    if (type != BRCM_FLASH_NAND && nandcs[j]) {
      type = BRCM_FLASH_NAND;
    } else if (primary < 0 && type == static_cast<u32>(primary_type)) {
      primary = j;
    }
    info.type = type;
    if (first < 0 && type != BRCM_FLASH_NONE) first = j;
  }

  if (primary < 0) {
    if (first < 0) {
      pr_info("EBI: No flash devices detected\n");
      return -ENODEV;
    }
    primary = first;
  }
  pr_info("EBI CS%d: setting up %s flash (primary)\n", primary, type_names[cs_info[primary].type]);
  brcm_setup_cs(primary, nr_parts, parts);
  for (int j = 0; j < NUM_CS; j++) {
    if (j == primary || cs_info[j].type == BRCM_FLASH_NONE) continue;
    pr_info("EBI CS%d: setting up %s flash\n", j, type_names[cs_info[j].type]);
    brcm_setup_cs(j, 0, nullptr);
  }
  return 0;
}
late_initcall(brcmstb_mtd_setup);

void ebi_restore_settings() {
  for (int j = 0; j < NUM_CS; j++) {
    __raw_writel(cs_info[j].base_reg, phys_to_kseg0(EBI_CS_BASE0 + 8 * j));
    __raw_writel(cs_info[j].config_reg, phys_to_kseg0(EBI_CS_CONFIG0 + 8 * j));
  }
}

int nommc_setup(char*) {
  nommc = true;
  return 0;
}

int noflash_setup(char*) {
  noflash = true;
  return 0;
}

// "nandcs=a,b,...": up to four chip selects forced to NAND. Only 0-4 name a chip select;
// other numbers (negative ones too) are ignored.
int nandcs_setup(char* str) {
  if (*str == '=') str++;
  if (!*str) return 0;
  int ints[5];
  (void)get_options(str, ARRAY_SIZE(ints), ints);
  for (int i = 1; i <= ints[0]; i++)
    if (ints[i] >= 0 && ints[i] < NUM_CS) nandcs[ints[i]] = true;
  return 0;
}

int spics_setup(char* str) {
  if (*str == '=') str++;
  if (!*str) return 0;
  int v = 0;
  (void)get_option(&str, &v);
  extra_spi_cs = static_cast<u32>(v);
  return 0;
}

char* brcmstb_pcibios_setup(char* str) {
  if (strcmp(str, "off") != 0) return str;
  brcm_sata_enabled = 0;
  brcm_pcie_enabled = 0;
  return nullptr;
}

void bus_error_init() {}

void brcm_platform_devices_reset() {
  nommc = noflash = false;
  for (bool& f : nandcs) f = false;
  extra_spi_cs = 0;
  nor_id = nand_id = 0;
  spi_master_registered = false;
  memset(cs_info, 0, sizeof(cs_info));
}

}  // namespace krevo

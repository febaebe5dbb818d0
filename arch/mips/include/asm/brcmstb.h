// The Broadcom platform: the board settings the boot loader hands over, board start-up's
// interfaces and the platform hooks it calls.
#pragma once
#include <krevo/compiler.h>
#include <krevo/mtd/partitions.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned CFE_STRING_SIZE = 64;

// Board settings from the boot loader's environment (read-only after start-up, except
// the fifth byte of the MAC address, which the MAC allocator advances).
extern u8 brcm_primary_macaddr[6];
extern int brcm_eth0_no_mdio;
extern unsigned long brcm_eth0_speed;
extern char brcm_eth0_phy[CFE_STRING_SIZE];
extern char brcm_eth0_phyaddr[CFE_STRING_SIZE];
extern unsigned long brcm_dram0_size_mb;
extern unsigned long brcm_dram1_size_mb;
extern unsigned long brcm_dram1_start;
extern unsigned long brcm_dram1_krevo_mb;
extern char brcm_cfe_boardname[CFE_STRING_SIZE];
extern unsigned long brcm_mtd_rootfs_start, brcm_mtd_rootfs_len;
extern unsigned long brcm_mtd_kernel_start, brcm_mtd_kernel_len;
extern unsigned long brcm_mtd_ocap_start, brcm_mtd_ocap_len;
extern unsigned long brcm_mtd_flash_size_mb;
extern char brcm_mtd_flash_type[CFE_STRING_SIZE];
extern int brcm_moca_enabled, brcm_sata_enabled, brcm_pcie_enabled, brcm_usb_enabled;
// Whether the platform clocks switch the blocks' power (cleared by "nopm").
extern int brcm_pm_enabled;
// Kernel address of the early console UART's registers, and the input clocks / 16 of
// UART 0 and of UARTs 1 and 2.
extern unsigned long brcm_early_uart;
extern unsigned long brcm_base_baud0;
extern unsigned long brcm_base_baud;
extern char brcm_system_type[64];

// A fatal start-up error: the message goes to the firmware's console and control back
// to the firmware (status 1); without firmware, a kernel bug.
[[noreturn]] void cfe_die(const char* fmt, ...) __printf(1, 2);
// Memory barriers cfe_die spends so the firmware console drains (tests shorten it).
extern unsigned long cfe_die_drain_loops;

// 0-15 for a hexadecimal digit, else -1.
int hex(char ch);
// Sizes controller 0's RAM (from the boot loader, else by probing for aliasing).
void board_get_ram_size(unsigned long* dram0_mb, unsigned long* dram1_mb);
// The restart hook.
void brcm_machine_restart_mips(char* command);
// The non-maskable-interrupt handler a loadable driver sets: the platform's notifier
// calls it (with no register set) from the non-maskable interrupt's chain.
struct pt_regs;
struct notifier_block;
void brcm_set_nmi_handler(void (*handler)(pt_regs*));
extern notifier_block brcm_nmi_notifier_nb;

// Chip identification and board set-up.
// The identifier in a family or product register: value >> 16 when bits 28-31 are set,
// else value >> 8. The chip family's identifier and revision (the register's low byte).
u32 bchip_decode_id(u32 reg_value);
u32 bchip_family_id();
u32 bchip_family_rev();
void bchip_check_compat();
void bchip_set_features();
void bchip_early_setup();
void board_pinmux_setup();
void bchip_sata3_init();
void bchip_usb_init();
// "sata3_ssc": spread-spectrum clocking on all SATA3 ports or the ports listed.
int sata3_ssc_setup(char* str);
extern u32 sata3_enable_ssc;
[[noreturn]] void brcm_machine_restart(char* command);
[[noreturn]] void brcm_machine_halt();

// MAC addresses: the next one of the board's (the fifth byte advances, wrapping without
// carry), and the primary one with index added to its fifth byte. Both return 0.
int brcm_alloc_macaddr(u8* buf);
int brcm_get_macaddr(u8* buf, int index);

// The two GENET board records: index 0 the main Ethernet port, 1 the MoCA-side MAC.
enum : int {
  BRCM_PHY_TYPE_INT = 1,
  BRCM_PHY_TYPE_MII = 2,
  BRCM_PHY_TYPE_RVMII = 3,
  BRCM_PHY_TYPE_RGMII = 4,
  BRCM_PHY_TYPE_RGMII_NO_ID = 6,
};
constexpr int BRCM_PHY_ID_AUTO = -1, BRCM_PHY_ID_NONE = -2;
struct genet_platform_record {
  u32 base;  // offset from 0x10000000; 0: the MAC is absent
  int irq0, irq1;
  int phy_type;
  int phy_id;     // 0-31, BRCM_PHY_ID_AUTO (probe) or BRCM_PHY_ID_NONE (fixed link)
  int phy_speed;  // Mb/s, 0: not given
  u8 macaddr[6];
};
static_assert(sizeof(genet_platform_record) == 32);
extern genet_platform_record genet_pdata[2];

// The fixed flash partition map (always 3 entries).
extern mtd_partition fixed_partition_map[3];
int board_get_partition_map(mtd_partition** p);

// The OCAP partition and the DOCSIS platform word (0 unless a loadable driver sets it).
struct brcm_ocap_info {
  unsigned long ocap_part_start;
  unsigned long ocap_part_len;
  unsigned long docsis_platform;
};
static_assert(sizeof(brcm_ocap_info) == 12);
extern unsigned long brcm_docsis_platform;
void brcm_get_ocap_info(brcm_ocap_info* info);

// Shared among loadable media drivers; the kernel never takes it.
extern spinlock_t brcm_magnum_spinlock;

// Media memory regions: the "bmem" option, the hand-over of RAM to the boot allocator
// that keeps the regions back, the extra region on memory controller 1 (level 1), their
// publication as resources (level 3) and the queries.
struct bmem_region {
  u32 addr;
  u32 size;
  u32 valid;
};
static_assert(sizeof(bmem_region) == 12);
constexpr int MAX_BMEM_REGIONS = 4;
extern bmem_region bmem_regions[MAX_BMEM_REGIONS];
extern int n_bmem_regions;
extern bool bmem_disabled;
extern bool bmem_defaults_set;
int bmem_setup(char* str);
void brcm_free_bootmem(phys_addr_t start, phys_addr_t size);
// The carving behind brcm_free_bootmem, handing the pieces outside regions to free_fn.
using bmem_free_fn = void (*)(phys_addr_t start, unsigned long size);
void bmem_carve(phys_addr_t start, phys_addr_t size, bmem_free_fn free_fn);
int brcm_memc1_bmem();
int bmem_region_setup();
// 0 with the i-th valid region's base and size, or -ENOENT.
int bmem_region_info(int idx, phys_addr_t* addr, phys_addr_t* size);
// The index of the valid region holding [addr, addr + len), or -ENOENT.
int bmem_find_region(phys_addr_t addr, phys_addr_t len);
struct mm_struct;
struct vm_area_struct;
struct page;
// Pins the page mapped at addr if its frame is in a region: 0 (with a reference taken
// when out is given) or -EFAULT.
int bmem_get_page(mm_struct* mm, vm_area_struct* vma, unsigned long addr, page** out);

// Platform devices (level 3), flash devices (level 7) and their boot options.
int platform_devices_setup();
int brcmstb_mtd_setup();
int nommc_setup(char* str);
int noflash_setup(char* str);
int nandcs_setup(char* str);
int spics_setup(char* str);
char* brcmstb_pcibios_setup(char* str);
void ebi_restore_settings();
void bus_error_init();
// The steps of platform device set-up.
void brcm_add_usb_host(bool ohci, int id, u32 offset);
void brcm_add_sdio_host(int id, u32 cfg, u32 host, u32 irq);
void brcm_setup_cs(int cs, int nr_parts, mtd_partition* parts);
int brcm_setup_spi_master(u32 cs_mask);
int brcm_setup_spi_flash(int cs, int nr_parts, mtd_partition* parts);
// Puts the device set-up's options and counters back to their start-up values (tests).
void brcm_platform_devices_reset();
// The EBI chip selects as start-up found them.
enum : int { BRCM_FLASH_NONE = 0, BRCM_FLASH_NOR = 1, BRCM_FLASH_NAND = 2, BRCM_FLASH_SPI = 3 };
struct ebi_cs_info {
  u32 type, base, size, width, base_reg, config_reg;
};
static_assert(sizeof(ebi_cs_info) == 24);
constexpr int NUM_CS = 5;
extern ebi_cs_info cs_info[NUM_CS];
// The NAND controller driver's platform data.
struct brcmnand_platform_data {
  int chip_select;
  int nr_parts;
  mtd_partition* parts;
};
static_assert(sizeof(brcmnand_platform_data) == 12);
// The GENET driver's platform data.
struct bcmgenet_platform_data {
  u8 mdio_enabled;
  int phy_interface;
  int phy_address;
  int phy_speed;
  int phy_duplex;
  u8 mac_address[6];
  int genet_version;
};
static_assert(sizeof(bcmgenet_platform_data) == 32);
static_assert(offsetof(bcmgenet_platform_data, phy_interface) == 4 &&
              offsetof(bcmgenet_platform_data, mac_address) == 20 &&
              offsetof(bcmgenet_platform_data, genet_version) == 28);
// The SPI controller's platform data: the mask of SPI chip selects.
struct brcmspi_platform_data {
  u32 flash_cs;
};

// The platform's sysfs device "brcmstb" (level 3): its 21 fixed files in creation
// order, then one "bmem.%d" file per valid region.
struct platform_device;
struct device;
struct device_attribute;
int brcm_pdev_init();
extern platform_device* brcmstb_pdev;
extern const device_attribute brcmstb_attr_list[21];
ssize_t show_bmem(device* dev, device_attribute* attr, char* buf);

// Memory windows: the wired entry over physical 0x40000000 up, and the start-up check
// that RAM does not repeat inside the size the boot loader gave.
void plat_wired_tlb_setup();
void brcm_wraparound_check();

}  // namespace krevo

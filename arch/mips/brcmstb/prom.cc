// Board start-up from the boot loader: the firmware connection, the board settings of
// the boot loader's environment, its part of the command line, the early console UART,
// the RAM size and regions, the SMP operations; the fatal-error exit to the firmware, the
// system type and the platform's memory set-up hook.
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/notifier.h>
#include <krevo/printk.h>
#include <krevo/root_dev.h>
#include <krevo/string.h>
#include "asm/bmips.h"
#include "asm/bootinfo.h"
#include "asm/brcmstb.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/hosted.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/reboot.h"
#include "asm/smp-ops.h"
#include "asm/traps.h"

namespace krevo {

u8 brcm_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
int brcm_eth0_no_mdio;
unsigned long brcm_eth0_speed;
char brcm_eth0_phy[CFE_STRING_SIZE];
char brcm_eth0_phyaddr[CFE_STRING_SIZE];
unsigned long brcm_dram0_size_mb;
unsigned long brcm_dram1_size_mb;
unsigned long brcm_dram1_start = 0x60000000;
unsigned long brcm_dram1_krevo_mb;
char brcm_cfe_boardname[CFE_STRING_SIZE];
unsigned long brcm_mtd_rootfs_start, brcm_mtd_rootfs_len;
unsigned long brcm_mtd_kernel_start, brcm_mtd_kernel_len;
unsigned long brcm_mtd_ocap_start, brcm_mtd_ocap_len;
unsigned long brcm_mtd_flash_size_mb;
char brcm_mtd_flash_type[CFE_STRING_SIZE];
int brcm_moca_enabled, brcm_sata_enabled, brcm_pcie_enabled, brcm_usb_enabled;
unsigned long brcm_early_uart;
unsigned long brcm_base_baud0 = 5062500;
unsigned long brcm_base_baud = 5062500;
char brcm_system_type[64];

char arcs_cmdline[COMMAND_LINE_SIZE];
unsigned long cfe_die_drain_loops = 0x7FFFFFFF;

namespace {

constexpr u32 UART_BASE[3] = {0x10406800, 0x10406840, 0x10406880};
enum : u32 { UART_TX = 0x00, UART_DLL = 0x00, UART_IER = 0x04, UART_DLM = 0x04, UART_FCR = 0x08,
             UART_LCR = 0x0C, UART_MCR = 0x10, UART_LSR = 0x14 };
constexpr u32 UART_LCR_DLAB = 0x80, UART_LSR_THRE = 0x20;
constexpr u32 SUN_TOP_CTRL_CHIP_FAMILY_ID = 0x10404000;

constexpr unsigned long LOW_RAM_MAX_MB = 256, UPPER_RAM_MAX_MB = 768;
constexpr phys_addr_t UPPER_RAM_BASE = 0x20000000;

char cfe_buf[COMMAND_LINE_SIZE];
int vars_found;

// One environment variable into cfe_buf; a variable the firmware has counts as found.
bool fetch(const char* name) {
  if (cfe_getenv(name, cfe_buf, COMMAND_LINE_SIZE) != 0) return false;
  vars_found++;
  return true;
}

// A number stored only when the whole value converts.
void fetch_number(const char* name, unsigned long* out, unsigned base) {
  if (!fetch(name)) return;
  char* end;
  unsigned long v = simple_strtoul(cfe_buf, &end, base);
  if (*end == '\0') *out = v;
}

void fetch_string(const char* name, char* out, size_t size) {
  if (fetch(name)) strlcpy(out, cfe_buf, size);
}

// Six hexadecimal pairs, each but the last followed by one separator of any kind. A
// value that ends early sets nothing: the scan never runs past the terminator.
void fetch_macaddr() {
  if (!fetch("ETH0_HWADDR")) return;
  u8 mac[6];
  const char* p = cfe_buf;
  for (int i = 0; i < 6; i++) {
    int hi = hex(p[0]);
    if (hi < 0) return;
    int lo = hex(p[1]);
    if (lo < 0) return;
    mac[i] = static_cast<u8>(hi << 4 | lo);
    if (i < 5) {
      if (p[2] == '\0') return;
      p += 3;
    }
  }
  memcpy(brcm_primary_macaddr, mac, sizeof(mac));
}

void fetch_vars() {
  fetch_macaddr();
  if (fetch("ETH0_MDIO_MODE") && (!strcmp(cfe_buf, "boot") || !strcmp(cfe_buf, "0")))
    brcm_eth0_no_mdio = 1;
  fetch_string("ETH0_PHY", brcm_eth0_phy, sizeof(brcm_eth0_phy));
  fetch_string("ETH0_PHYADDR", brcm_eth0_phyaddr, sizeof(brcm_eth0_phyaddr));
  fetch_number("ETH0_SPEED", &brcm_eth0_speed, 0);
  fetch_number("DRAM0_SIZE", &brcm_dram0_size_mb, 0);
  fetch_number("DRAM1_SIZE", &brcm_dram1_size_mb, 0);
  fetch_string("CFE_BOARDNAME", brcm_cfe_boardname, sizeof(brcm_cfe_boardname));
  fetch_string("BOOT_FLAGS", arcs_cmdline, sizeof(arcs_cmdline));
  fetch_number("KREVO_FFS_STARTAD", &brcm_mtd_rootfs_start, 16);
  fetch_number("KREVO_FFS_SIZE", &brcm_mtd_rootfs_len, 16);
  fetch_number("KREVO_PART_STARTAD", &brcm_mtd_kernel_start, 16);
  fetch_number("KREVO_PART_SIZE", &brcm_mtd_kernel_len, 16);
  fetch_number("OCAP_PART_STARTAD", &brcm_mtd_ocap_start, 16);
  fetch_number("OCAP_PART_SIZE", &brcm_mtd_ocap_len, 16);
  fetch_number("FLASH_SIZE", &brcm_mtd_flash_size_mb, 0);
  fetch_string("FLASH_TYPE", brcm_mtd_flash_type, sizeof(brcm_mtd_flash_type));
}

// The UART "console=" names in the boot flags: the first digit 0-2 before a blank or
// the end; 3 and no digit mean UART 0.
unsigned early_uart_index(const char* flags) {
  const char* p = strstr(flags, "console=");
  if (!p) return 0;
  for (; *p && *p != ' '; p++)
    if (*p >= '0' && *p <= '3') return *p == '3' ? 0 : static_cast<unsigned>(*p - '0');
  return 0;
}

void early_uart_setup(unsigned n) {
  uintptr_t base = phys_to_kseg0(UART_BASE[n]);
  __raw_writel(3, base + UART_LCR);
  __raw_writel(0, base + UART_IER);
  __raw_writel(0, base + UART_FCR);
  __raw_writel(3, base + UART_MCR);
  __raw_writel(3 | UART_LCR_DLAB, base + UART_LCR);
  u32 div = static_cast<u32>((brcm_base_baud0 + 57600) / 115200);
  __raw_writel(div & 0xFF, base + UART_DLL);
  __raw_writel(div >> 8, base + UART_DLM);
  __raw_writel(3, base + UART_LCR);
  brcm_early_uart = base;
}

// Write back and invalidate the data cache line of physical 0.
void flush_line_zero() { hw_cache(0x15, KSEG0); }

// Memory wraps at the first size s at which the word at 0x80000000 shows up again at
// 0x80000000 + s MB (twice, with two patterns).
unsigned probe_ram_mb() {
  auto* base = reinterpret_cast<volatile u32*>(KSEG0);
  for (unsigned mb = 4; mb <= 128; mb <<= 1) {
    auto* alias = reinterpret_cast<volatile u32*>(KSEG0 + (mb << 20));
    *base = 0xDEADBEEF;
    if (*alias != 0xDEADBEEF) continue;
    *base = 0xFEEDCAFE;
    if (*alias == 0xFEEDCAFE) return mb;
  }
  return 256;
}

}  // namespace

int hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

void board_get_ram_size(unsigned long* dram0_mb, unsigned long* dram1_mb) {
  if (*dram0_mb) {
    pr_info("Using %lu MB + %lu MB RAM (from CFE)\n", *dram0_mb, *dram1_mb);
    return;
  }
  pr_info("Probing system memory size... ");
  unsigned long flags = arch_local_irq_save();
  flush_line_zero();
  auto* base = reinterpret_cast<volatile u32*>(KSEG0);
  u32 saved = *base;
  unsigned mb = probe_ram_mb();
  *base = saved;
  flush_line_zero();
  arch_local_irq_restore(flags);
  pr_cont("found %u MB\n", mb);
  *dram0_mb = mb;
}

void prom_putchar(char c) {
  while (!(__raw_readl(brcm_early_uart + UART_LSR) & UART_LSR_THRE)) {
  }
  __raw_writel(static_cast<u8>(c), brcm_early_uart + UART_TX);
}

void prom_init() {
  cfe_init(cfe_handle, 0, cfe_entry);
  bchip_check_compat();
  brcmstb_cpu_setup();

  root_mountflags &= ~MS_RDONLY;
  ROOT_DEV = Root_SDA1;

  bchip_set_features();

  pr_info("Fetching vars from bootloader... ");
  if (cfe_seal == CFE_EPTSEAL) {
    vars_found = 0;
    fetch_vars();
    pr_cont("found %d vars.\n", vars_found);
  } else {
    pr_cont("none present, using defaults.\n");
  }

  early_uart_setup(early_uart_index(arcs_cmdline));

  if (strstr(arcs_cmdline, "ubiroot"))
    strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs", COMMAND_LINE_SIZE);

  const char* memc1 = strstr(arcs_cmdline, "memc1=");
  if (!memc1) memc1 = strstr(builtin_cmdline, "memc1=");
  if (memc1) brcm_dram1_krevo_mb = static_cast<unsigned long>(memparse(memc1 + 6, nullptr) >> 20);

  pr_info("Options: moca=%d sata=%d pcie=%d usb=%d\n", brcm_moca_enabled, brcm_sata_enabled,
          brcm_pcie_enabled, brcm_usb_enabled);

  bchip_early_setup();
  board_pinmux_setup();

  board_get_ram_size(&brcm_dram0_size_mb, &brcm_dram1_size_mb);

  unsigned long low = min(brcm_dram0_size_mb, LOW_RAM_MAX_MB);
  add_memory_region(0, low << 20, BOOT_MEM_RAM);
  unsigned long rest = brcm_dram0_size_mb - low;
  if (rest) {
    plat_wired_tlb_setup();
    unsigned long upper = min(rest, UPPER_RAM_MAX_MB);
    add_memory_region(UPPER_RAM_BASE, upper << 20, BOOT_MEM_RAM);
    rest -= upper;
    if (rest && !brcm_dram1_size_mb) {
      pr_info("MEMC0 split: %lu MB -> Krevo; %lu MB -> extra bmem\n", low + upper, rest);
      // The extra memory starts where the RAM handed to the kernel ends, not at the
      // start of upper memory: a region there would overlap what the allocator got.
      brcm_dram1_size_mb = rest;
      brcm_dram1_start = UPPER_RAM_BASE + (upper << 20);
    }
  }

  if (brcm_dram1_krevo_mb) {
    pr_warn("warning: MEMC1 is not available on this system; ignoring\n");
    brcm_dram1_krevo_mb = 0;
  }

  board_ebase_setup = &bmips_ebase_setup;
  register_smp_ops(&bmips43xx_smp_ops);
}

void brcm_machine_restart_mips(char* command) { brcm_machine_restart(command); }

namespace {
void (*brcm_nmi_handler)(pt_regs*);
bool brcm_nmi_registered;

int brcm_nmi_notifier(notifier_block*, unsigned long, void*) {
  if (brcm_nmi_handler) brcm_nmi_handler(nullptr);
  return NOTIFY_DONE;
}
}  // namespace

notifier_block brcm_nmi_notifier_nb = {brcm_nmi_notifier, nullptr, 0};

// A later handler replaces the first; the notifier joins the chain once (twice would
// link the block to itself).
void brcm_set_nmi_handler(void (*handler)(pt_regs*)) {
  brcm_nmi_handler = handler;
  if (brcm_nmi_registered) return;
  brcm_nmi_registered = true;
  (void)register_nmi_notifier(&brcm_nmi_notifier_nb);
}

void plat_mem_setup() {
  _machine_restart = &brcm_machine_restart_mips;
  _machine_halt = &brcm_machine_halt;
  pm_power_off = &brcm_machine_halt;

  brcm_wraparound_check();

  panic_timeout = 180;

  static char console_options[] = "115200";
  (void)add_preferred_console("ttyS", 0, console_options);
}

void prom_free_prom_memory() {}

void cfe_die(const char* fmt, ...) {
  char msg[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg) - 2, fmt, ap);
  va_end(ap);
  strlcat(msg, "\r\n", sizeof(msg));

  if (cfe_seal == CFE_EPTSEAL) {
    hw_mtc0(22, 3, hw_mfc0(22, 3) & ~(1u << 12));
    int handle = cfe_getstdhandle(CFE_STDHANDLE_CONSOLE);
    if (handle >= 0) {
      (void)cfe_write(handle, msg, static_cast<int>(strlen(msg)));
      for (unsigned long i = 0; i < cfe_die_drain_loops; i++) smp_mb();
      (void)cfe_exit(0, 1);
      for (;;) hw_wait();
    }
  }
  printk(KERN_ERR "%s", msg);
  BUG();
  for (;;) hw_wait();
}

const char* get_system_type() {
  u32 r = __raw_readl(phys_to_kseg0(SUN_TOP_CTRL_CHIP_FAMILY_ID));
  u32 chip, sel;
  if (r >> 28) {
    chip = r >> 16;
    sel = r >> 24;
  } else {
    chip = r >> 8;
    sel = (r >> 24) & 0xF ? r >> 20 : r >> 16;
  }
  const char* kind = sel == 0x35 ? "DTV" : sel == 0x76 ? "DVD" : "STB";
  snprintf(brcm_system_type, sizeof(brcm_system_type), "BCM%04x%02X %s platform", chip,
           (r & 0xFF) + 0xA0, kind);
  return brcm_system_type;
}

}  // namespace krevo

// The Broadcom platform: the board settings the boot loader hands over, board start-up's
// interfaces and the platform hooks it calls.
#pragma once
#include <krevo/compiler.h>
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
// Kernel address of the early console UART's registers, and its input clock / 16.
extern unsigned long brcm_early_uart;
extern unsigned long brcm_base_baud0;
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
void bchip_check_compat();
void bchip_set_features();
void bchip_early_setup();
void board_pinmux_setup();
[[noreturn]] void brcm_machine_restart(char* command);
[[noreturn]] void brcm_machine_halt();

// Media memory regions: the "bmem" option, and the hand-over of RAM to the boot
// allocator that keeps the regions back.
int bmem_setup(char* str);
void brcm_free_bootmem(phys_addr_t start, phys_addr_t size);

// Memory windows: the wired entry over physical 0x40000000 up, and the start-up check
// that RAM does not repeat inside the size the boot loader gave.
void plat_wired_tlb_setup();
void brcm_wraparound_check();

}  // namespace krevo

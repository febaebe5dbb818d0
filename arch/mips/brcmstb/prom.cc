// Board start-up from the boot loader (interim: the firmware connection, the boot
// loader's command-line flags and the early console UART).
#include <krevo/kernel.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/io.h"

namespace krevo {

char arcs_cmdline[COMMAND_LINE_SIZE];
unsigned long brcm_early_uart;
unsigned long brcm_base_baud0 = 5062500;

namespace {

constexpr u32 UART_BASE[3] = {0x10406800, 0x10406840, 0x10406880};
enum : u32 { UART_TX = 0x00, UART_DLL = 0x00, UART_IER = 0x04, UART_DLM = 0x04, UART_FCR = 0x08,
             UART_LCR = 0x0C, UART_MCR = 0x10, UART_LSR = 0x14 };
constexpr u32 UART_LCR_DLAB = 0x80, UART_LSR_THRE = 0x20;

char cfe_buf[COMMAND_LINE_SIZE];

void early_uart_setup(const char* flags) {
  unsigned n = 0;
  if (const char* p = strstr(flags, "console=")) {
    for (; *p && *p != ' '; p++)
      if (*p >= '0' && *p <= '3') {
        n = *p == '3' ? 0 : static_cast<unsigned>(*p - '0');
        break;
      }
  }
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

}  // namespace

void prom_putchar(char c) {
  while (!(__raw_readl(brcm_early_uart + UART_LSR) & UART_LSR_THRE)) {
  }
  __raw_writel(static_cast<u8>(c), brcm_early_uart + UART_TX);
}

void prom_init() {
  cfe_init(cfe_handle, 0, cfe_entry);
  if (cfe_seal == CFE_EPTSEAL && cfe_getenv("BOOT_FLAGS", cfe_buf, COMMAND_LINE_SIZE) == 0)
    strlcpy(arcs_cmdline, cfe_buf, COMMAND_LINE_SIZE);
  early_uart_setup(arcs_cmdline);
}

}  // namespace krevo

namespace krevo {

// The system type (interim: a fixed name until chip identification names the chip).
const char* get_system_type() { return "Broadcom STB"; }

}  // namespace krevo

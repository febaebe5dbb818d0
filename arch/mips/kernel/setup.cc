// Architecture set-up (interim: the processor probe, board start-up, the command line and
// the early console).
#include <krevo/kernel.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"

namespace krevo {

const char builtin_cmdline[] =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=96M@160M bmem=150M@512M console=null";
char boot_command_line[COMMAND_LINE_SIZE];

namespace {

char command_line[COMMAND_LINE_SIZE];

// The early console writes through the boot loader's UART, CR before each LF.
void early_console_write(console*, const char* s, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    if (s[i] == '\n') prom_putchar('\r');
    prom_putchar(s[i]);
  }
}
console early_console = {"early0", early_console_write, CON_PRINTBUFFER | CON_BOOT, 0, nullptr};

// The last "console=" on the line decides; only a serial console gets the early output.
bool wants_serial_console(const char* line) {
  const char* last = nullptr;
  for (const char* p = line; (p = strstr(p, "console=")); p += 8)
    if (p == line || p[-1] == ' ') last = p + 8;
  return last && !strncmp(last, "ttyS", 4);
}

}  // namespace

void setup_arch(char** cmdline_p) {
  cpu_probe();
  prom_init();
  strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
  if (arcs_cmdline[0]) {
    strlcat(boot_command_line, " ", COMMAND_LINE_SIZE);
    strlcat(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
  }
  if (wants_serial_console(boot_command_line)) register_console(&early_console);
  cpu_report();
  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
  *cmdline_p = command_line;
}

}  // namespace krevo

namespace krevo {

// The machine name (interim: there is no device tree yet, so no name).
const char* mips_get_machine_name() { return nullptr; }

}  // namespace krevo

// What the boot firmware handed over, and the start-up interfaces of the processor layer.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned COMMAND_LINE_SIZE = 4096;

extern u32 fw_arg0, fw_arg1, fw_arg2, fw_arg3;
extern u32 cfe_handle, cfe_entry, cfe_seal;
extern unsigned long kernelsp[];
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char arcs_cmdline[COMMAND_LINE_SIZE];

void setup_arch(char** cmdline_p);
void prom_init();
void prom_putchar(char c);
void bmips_enable_xks01();

// The board's name for /proc/cpuinfo ("system type").
const char* get_system_type();
// The machine's name from the device tree, or null when there is none.
const char* mips_get_machine_name();

// Built-in part of the command line; the boot loader's flags follow it.
extern const char builtin_cmdline[];

}  // namespace krevo

extern "C" [[noreturn]] void kernel_entry(krevo::u32 a0, krevo::u32 a1, krevo::u32 a2, krevo::u32 a3);

// What the boot firmware handed over, the physical memory map and the start-up
// interfaces of the processor layer.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned COMMAND_LINE_SIZE = 4096;

extern u32 fw_arg0, fw_arg1, fw_arg2, fw_arg3;
extern u32 cfe_handle, cfe_entry, cfe_seal;
extern unsigned long kernelsp[];
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char arcs_cmdline[COMMAND_LINE_SIZE];

// The physical memory map: at most BOOT_MEM_MAP_MAX entries, used in order.
constexpr int BOOT_MEM_MAP_MAX = 32;
enum : long {
  BOOT_MEM_RAM = 1,
  BOOT_MEM_ROM_DATA = 2,
  BOOT_MEM_RESERVED = 3,
  BOOT_MEM_INIT_RAM = 4,  // RAM usable once the start-up code is freed
};

struct boot_mem_map_entry {
  phys_addr_t addr;  // start
  phys_addr_t size;  // bytes
  long type;
};

struct boot_mem_map_t {
  int nr_map;
  boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};
static_assert(sizeof(boot_mem_map_entry) == 12);

extern boot_mem_map_t boot_mem_map;
// Set by the first "mem" option: the map is the user's.
extern int usermem;

// Adds [start, start + size) of a type, merging it into an entry of the same type that it
// overlaps or touches.
void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
// Adds [start, end) unless it is empty or starts inside an entry.
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, long type);
void print_memory_map();
// Sizes RAM by aliasing: the first size from sz_min up to sz_max (doubling) at which the
// memory repeats, added as a RAM region at start.
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);

// Page frame past low memory: physical 0x50000000 (what the unmapped window and the
// wired entry reach).
constexpr unsigned long MAX_LOW_PFN_LIMIT = 0x50000;

void setup_arch(char** cmdline_p);
// Its last steps: the cache routines and paging.
void cpu_cache_init();
void paging_init();
void prom_init();
void plat_mem_setup();
void prom_free_prom_memory();
void prom_putchar(char c);
void bmips_enable_xks01();

// The boot options of the memory map and the initial RAM disk (early options).
int early_parse_mem(char* p);
int rd_start_early(char* p);
int rd_size_early(char* p);

// The board's name for /proc/cpuinfo ("system type").
const char* get_system_type();
// The machine's name ("Unknown" until the board names it) and its setter.
extern char mips_machine_name[64];
void mips_set_machine_name(const char* name);
// The machine's name from the device tree, or null when there is none.
const char* mips_get_machine_name();

// Start-up calls: the processors' devices (level 4) and the "mips" debugfs directory
// (level 3) that other debug views go in.
int topology_init();
int debugfs_mips();
struct dentry;
extern dentry* mips_debugfs_dir;

// Built-in part of the command line; the boot loader's flags follow it.
extern const char builtin_cmdline[];

}  // namespace krevo

extern "C" [[noreturn]] void kernel_entry(krevo::u32 a0, krevo::u32 a1, krevo::u32 a2, krevo::u32 a3);

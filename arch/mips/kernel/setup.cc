// Architecture set-up: the processor probe and board start-up, the kernel command line,
// the physical memory map and its options, boot memory, the memory resources, the
// possible processors, then caches and paging.
#include <krevo/bootmem.h>
#include <krevo/cpumask.h>
#include <krevo/debugfs.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/initrd.h>
#include <krevo/ioport.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mm_types.h>
#include <krevo/root_dev.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/brcmstb.h"
#include "asm/cpu-info.h"
#include "asm/page.h"
#include "asm/smp-ops.h"

// Bounds of the image as the host linker lays it out: its first byte, the end of the
// text and the end of the initialised data.
extern "C" const char __executable_start[];
extern "C" const char etext[];
extern "C" const char edata[];

namespace krevo {

const char builtin_cmdline[] =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=96M@160M bmem=150M@512M console=null";
char boot_command_line[COMMAND_LINE_SIZE];

boot_mem_map_t boot_mem_map;
int usermem;
char mips_machine_name[64] = "Unknown";
dentry* mips_debugfs_dir;

namespace {

char command_line[COMMAND_LINE_SIZE];

constexpr phys_addr_t LOW_MEMORY_END = PFN_PHYS(MAX_LOW_PFN_LIMIT);
// Where the loader places the image.
constexpr phys_addr_t IMAGE_PHYS = 0x1000;

phys_addr_t image_phys(const char* sym) {
  return IMAGE_PHYS + static_cast<phys_addr_t>(sym - __executable_start);
}
phys_addr_t image_end_phys() { return IMAGE_PHYS + hw_image_size(); }

constexpr resource kernel_resource(const char* name) {
  resource r{};
  r.name = name;
  r.flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
  return r;
}
resource code_resource = kernel_resource("Kernel code");
resource data_resource = kernel_resource("Kernel data");

// The early console writes through the boot loader's UART, CR before each LF.
void early_console_write(console*, const char* s, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    if (s[i] == '\n') prom_putchar('\r');
    prom_putchar(s[i]);
  }
}
console early_console = {
    .name = "ttyS", .write = early_console_write, .flags = CON_PRINTBUFFER | CON_BOOT, .index = -1};

const char* type_text(long type) {
  switch (type) {
    case BOOT_MEM_RAM:
      return "(usable)\n";
    case BOOT_MEM_ROM_DATA:
      return "(ROM data)\n";
    case BOOT_MEM_RESERVED:
      return "(reserved)\n";
    case BOOT_MEM_INIT_RAM:
      return "(usable after init)\n";
    default:
      return nullptr;
  }
}

u64 entry_end(const boot_mem_map_entry& e) { return static_cast<u64>(e.addr) + e.size; }

// Appends the boot loader's part (or the built-in line) after a blank.
void append_to_command_line(const char* part) {
  if (!part[0]) return;
  if (boot_command_line[0]) strlcat(boot_command_line, " ", COMMAND_LINE_SIZE);
  strlcat(boot_command_line, part, COMMAND_LINE_SIZE);
}

void init_initrd() {
  if (initrd_start && initrd_start < initrd_end) {
    if (initrd_start & ~PAGE_MASK) {
      pr_err("initrd start must be page aligned\n");
    } else if (initrd_start < PAGE_OFFSET) {
      pr_err("initrd start < PAGE_OFFSET\n");
    } else {
      ROOT_DEV = Root_RAM0;
      return;
    }
  }
  initrd_start = 0;
  initrd_end = 0;
}

void finalize_initrd() {
  unsigned long size = initrd_end - initrd_start;
  if (size == 0) {
    pr_info("Initrd not found or empty");
  } else if (__pa(reinterpret_cast<void*>(initrd_end)) > PFN_PHYS(max_low_pfn)) {
    pr_err("Initrd extends beyond end of memory");
  } else {
    (void)reserve_bootmem(__pa(reinterpret_cast<void*>(initrd_start)), size, BOOTMEM_DEFAULT);
    initrd_below_start_ok = 1;
    pr_info("Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start, size);
    return;
  }
  pr_cont(" - disabling initrd\n");
  initrd_start = 0;
  initrd_end = 0;
}

// The whole frames of a RAM entry that starts in low memory, clipped to its end.
bool low_ram_frames(const boot_mem_map_entry& e, unsigned long* start, unsigned long* end) {
  if (e.type != BOOT_MEM_RAM) return false;
  *start = PFN_UP(e.addr);
  *end = min(static_cast<unsigned long>(entry_end(e) >> PAGE_SHIFT), MAX_LOW_PFN_LIMIT);
  return *start < MAX_LOW_PFN_LIMIT;
}

void bootmem_init() {
  unsigned long reserved_end = PFN_UP(image_end_phys());
  unsigned long initrd_end_pfn =
      initrd_start ? PFN_UP(__pa(reinterpret_cast<void*>(initrd_end))) : 0;
  unsigned long mapstart = ~0ul;
  min_low_pfn = ~0ul;
  max_low_pfn = 0;

  unsigned long start, end;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    if (!low_ram_frames(boot_mem_map.map[i], &start, &end)) continue;
    min_low_pfn = min(min_low_pfn, start);
    max_low_pfn = max(max_low_pfn, end);
  }
  // A RAM disk that ends past low memory is dropped below; it does not steer the bitmap
  // (no RAM ends after it, so nothing would be left to hold the bitmap).
  if (initrd_end_pfn > max_low_pfn) initrd_end_pfn = 0;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    if (!low_ram_frames(boot_mem_map.map[i], &start, &end)) continue;
    if (end > reserved_end && end > initrd_end_pfn) mapstart = min(mapstart, max(start, reserved_end));
  }

  // No RAM, or none past the image (and the RAM disk) to hold the allocator's bitmap.
  if (min_low_pfn >= max_low_pfn || mapstart == ~0ul) panic("Incorrect memory mapping !!!");
  if (min_low_pfn > 0)
    pr_info("Wasting %lu bytes for tracking %lu unused pages\n", min_low_pfn * sizeof(page),
            min_low_pfn);
  min_low_pfn = 0;
  max_pfn = max_low_pfn;

  if (mapstart < initrd_end_pfn) mapstart = initrd_end_pfn;
  unsigned long bootmap_size =
      init_bootmem_node(&contig_page_data, mapstart, min_low_pfn, max_low_pfn);

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    unsigned long start = max(PFN_UP(e.addr), min_low_pfn);
    unsigned long end = min(static_cast<unsigned long>(entry_end(e) >> PAGE_SHIFT), max_low_pfn);
    if (start >= end) continue;
    (void)memblock_add_node(PFN_PHYS(start), PFN_PHYS(end - start), 0);
  }

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    unsigned long start = PFN_UP(e.addr);
    unsigned long end = static_cast<unsigned long>(entry_end(e) >> PAGE_SHIFT);
    if (e.type == BOOT_MEM_INIT_RAM) {
      memory_present(0, start, end);
      continue;
    }
    if (e.type != BOOT_MEM_RAM || start >= max_low_pfn) continue;
    start = max(start, reserved_end);
    end = min(end, max_low_pfn);
    if (end <= start) continue;
    brcm_free_bootmem(PFN_PHYS(start), PFN_PHYS(end - start));
  }

  (void)reserve_bootmem(PFN_PHYS(mapstart), bootmap_size, BOOTMEM_DEFAULT);
  finalize_initrd();

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type == BOOT_MEM_RAM)
      memory_present(0, PFN_UP(e.addr), static_cast<unsigned long>(entry_end(e) >> PAGE_SHIFT));
  }
}

// What the early allocator reserved is reserved in the boot allocator too. (The hosted
// image has no data excluded from hibernation images to mark.)
void reserve_memblock_regions() {
  for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
    const memblock_region& r = memblock.reserved.regions[i];
    if (r.size) (void)reserve_bootmem(r.base, r.size, BOOTMEM_DEFAULT);
  }
}

void resource_init() {
  code_resource.start = IMAGE_PHYS;
  code_resource.end = image_phys(etext) - 1;
  data_resource.start = image_phys(etext);
  data_resource.end = image_phys(edata) - 1;

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.addr >= LOW_MEMORY_END) continue;
    u64 end = entry_end(e) - 1;
    if (end >= LOW_MEMORY_END) end = LOW_MEMORY_END - 1;
    auto* res = static_cast<resource*>(__alloc_bootmem(sizeof(resource), 32, BOOTMEM_LOW_LIMIT));
    res->start = e.addr;
    res->end = static_cast<u32>(end);
    switch (e.type) {
      case BOOT_MEM_RAM:
      case BOOT_MEM_ROM_DATA:
      case BOOT_MEM_INIT_RAM:
        res->name = "System RAM";
        res->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        break;
      default:
        res->name = "reserved";
        res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
        break;
    }
    (void)request_resource(&iomem_resource, res);
    // Each kernel resource lands in the entry that holds it.
    (void)request_resource(res, &code_resource);
    (void)request_resource(res, &data_resource);
  }
}

// Processors 0 .. n-1 of the first two that are possible stay possible, the rest not.
void prefill_possible_map() {
  unsigned int possible = 0;
  for (unsigned int cpu = 0; cpu < 2 && cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) possible++;
  if (nr_cpu_ids > possible) nr_cpu_ids = possible;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) set_cpu_possible(cpu, cpu < possible);
}

}  // namespace

void add_memory_region(phys_addr_t start, phys_addr_t size, long type) {
  if (static_cast<phys_addr_t>(start + size) == 0) size--;
  if (static_cast<phys_addr_t>(start + size) < start) {
    pr_warn("Trying to add an invalid memory region, skipped\n");
    return;
  }
  u64 new_end = static_cast<u64>(start) + size;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type != type || e.addr > new_end || entry_end(e) < start) continue;
    u64 lo = min<u64>(e.addr, start), hi = max(entry_end(e), new_end);
    e.addr = static_cast<phys_addr_t>(lo);
    e.size = static_cast<phys_addr_t>(hi - lo);
    return;
  }
  if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
    pr_err("Ooops! Too many entries in the memory map!\n");
    return;
  }
  boot_mem_map.map[boot_mem_map.nr_map++] = {start, size, type};
}

void arch_mem_addpart(phys_addr_t start, phys_addr_t end, long type) {
  if (start == end) return;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (start >= e.addr && start < entry_end(e)) return;
  }
  add_memory_region(start, end - start, type);
}

void print_memory_map() {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    pr_info(" memory: %0*llx @ %0*llx ", 8, static_cast<unsigned long long>(e.size), 8,
            static_cast<unsigned long long>(e.addr));
    if (const char* text = type_text(e.type))
      pr_cont("%s", text);
    else
      pr_cont("type %lu\n", static_cast<unsigned long>(e.type));
  }
}

// The marker is looked for where RAM holds the image: the hosted image runs from the
// host executable, so its word is first put at the image's board address.
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max) {
  static const u32 marker = 0x4D524B56;
  auto* board_copy = static_cast<char*>(__va(image_phys(reinterpret_cast<const char*>(&marker))));
  memcpy(board_copy, &marker, sizeof(marker));
  phys_addr_t size = sz_min;
  for (; size < sz_max; size <<= 1)
    if (!memcmp(board_copy, board_copy + size, sizeof(marker))) break;
  add_memory_region(start, size, BOOT_MEM_RAM);
}

int early_parse_mem(char* p) {
  if (!p) return 0;
  if (!usermem) {
    boot_mem_map.nr_map = 0;
    usermem = 1;
  }
  phys_addr_t size = static_cast<phys_addr_t>(memparse(p, &p));
  phys_addr_t start = 0;
  if (*p == '@') start = static_cast<phys_addr_t>(memparse(p + 1, &p));
  add_memory_region(start, size, BOOT_MEM_RAM);
  return 0;
}

int rd_start_early(char* p) {
  if (!p) return 0;
  unsigned long start = static_cast<unsigned long>(memparse(p, &p));
  initrd_start = start;
  initrd_end += start;
  return 0;
}

int rd_size_early(char* p) {
  if (!p) return 0;
  initrd_end += static_cast<unsigned long>(memparse(p, &p));
  return 0;
}

void mips_set_machine_name(const char* name) {
  if (!name) return;
  strlcpy(mips_machine_name, name, sizeof(mips_machine_name));
  pr_info("MIPS: machine is %s\n", mips_machine_name);
}

const char* mips_get_machine_name() { return mips_machine_name; }

int debugfs_mips() {
  dentry* d = debugfs_create_dir("mips", nullptr);
  if (!d) return -ENOMEM;
  mips_debugfs_dir = d;
  return 0;
}
arch_initcall(debugfs_mips);

// The serial console of the boot loader's UART, until the serial driver registers its
// own: a boot console that the selection of "console=" enables and that replays the log.
int early_serial_console_init() {
  register_console(&early_console);
  return 0;
}

void setup_arch(char** cmdline_p) {
  cpu_probe();
  prom_init();
  cpu_report();
  plat_mem_setup();

  arch_mem_addpart(PFN_DOWN(IMAGE_PHYS) << PAGE_SHIFT, PFN_UP(image_phys(edata)) << PAGE_SHIFT,
                   BOOT_MEM_RAM);
  // The hosted image keeps its start-up code and data with the rest: nothing of it is
  // usable after start-up.

  pr_info("Determined physical RAM map:\n");
  print_memory_map();

  append_to_command_line(builtin_cmdline);
  append_to_command_line(arcs_cmdline);

  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
  *cmdline_p = command_line;
  parse_early_param();

  if (usermem) {
    pr_info("User-defined physical RAM map:\n");
    print_memory_map();
  }

  init_initrd();
  bootmem_init();

  sparse_init();
  reserve_memblock_regions();

  resource_init();
  plat_smp_setup();
  prefill_possible_map();

  cpu_cache_init();
  paging_init();
}

}  // namespace krevo

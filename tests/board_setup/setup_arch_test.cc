// Architecture set-up: the memory map and its options, the command line, the initial
// RAM disk, boot memory and the memory resources, run through setup_arch as start-up
// runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board_setup_support.h"

#include <krevo/cpu.h>
#include <krevo/dcache.h>
#include <krevo/ioport.h>
#include <krevo/mm.h>
#include "asm/page.h"

using namespace krevo;
using board_setup::hand_over;
using board_setup::map_text;
using board_setup::reset_state;
using board_setup::settings;

namespace {

// Merging: the same type that overlaps or touches widens the entry; another type or a
// gap adds one; a region that wraps past 4 GB is refused, one that ends exactly at 4 GB
// loses its last byte.
KERNEL_TEST(MemoryMap, AddingRegions) {
  struct Region {
    phys_addr_t start, size;
    long type;
  };
  struct Case {
    std::vector<Region> regions;
    std::string map;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 16 << 20, 1}, {16 << 20, 16 << 20, 1}}, "00000000+02000000:1", nullptr},
      {{{16 << 20, 16 << 20, 1}, {0, 16 << 20, 1}}, "00000000+02000000:1", nullptr},
      {{{16 << 20, 16 << 20, 1}, {0, 8 << 20, 1}},
       "01000000+01000000:1 00000000+00800000:1",
       nullptr},
      {{{0, 32 << 20, 1}, {8 << 20, 1 << 20, 3}},
       "00000000+02000000:1 00800000+00100000:3",
       nullptr},
      {{{0, 16 << 20, 1}, {4 << 20, 4 << 20, 1}}, "00000000+01000000:1", nullptr},
      {{{0, 16 << 20, 1}, {17 << 20, 1 << 20, 1}},
       "00000000+01000000:1 01100000+00100000:1",
       nullptr},
      {{{0x80000000u, 0x80000000u, 1}}, "80000000+7fffffff:1", nullptr},
      {{{0x90000000u, 0x80000000u, 1}}, "", "Trying to add an invalid memory region, skipped\n"},
  };
  for (const Case& c : cases) {
    reset_state();
    LogCapture cap;
    for (const Region& r : c.regions) add_memory_region(r.start, r.size, r.type);
    EXPECT_EQ(map_text(), c.map);
    if (c.message) {
      EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
    }
  }
  // A full table drops further regions.
  reset_state();
  LogCapture cap;
  for (phys_addr_t i = 0; i < 33; i++) add_memory_region(i << 24, 1 << 20, BOOT_MEM_RAM);
  EXPECT_EQ(boot_mem_map.nr_map, 32);
  EXPECT_NE(cap.text().find("Ooops! Too many entries in the memory map!\n"), std::string::npos);
  // arch_mem_addpart: nothing for an empty range or one that starts inside an entry.
  reset_state();
  add_memory_region(0, 16 << 20, BOOT_MEM_RAM);
  arch_mem_addpart(0x1000, 0x1000, BOOT_MEM_INIT_RAM);
  arch_mem_addpart(0x2000, 32 << 20, BOOT_MEM_INIT_RAM);
  arch_mem_addpart(16 << 20, 17 << 20, BOOT_MEM_INIT_RAM);
  EXPECT_EQ(map_text(), "00000000+01000000:1 01000000+00100000:4");
}

KERNEL_TEST(MemoryMap, PrintedEntries) {
  reset_state();
  add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
  add_memory_region(0x20000000, 0x1000, BOOT_MEM_ROM_DATA);
  add_memory_region(0x21000000, 0x1000, BOOT_MEM_RESERVED);
  add_memory_region(0x22000000, 0x1000, BOOT_MEM_INIT_RAM);
  add_memory_region(0x23000000, 0x1000, 7);
  LogCapture cap;
  print_memory_map();
  EXPECT_EQ(cap.text(),
            " memory: 10000000 @ 00000000 (usable)\n"
            " memory: 00001000 @ 20000000 (ROM data)\n"
            " memory: 00001000 @ 21000000 (reserved)\n"
            " memory: 00001000 @ 22000000 (usable after init)\n"
            " memory: 00001000 @ 23000000 type 7\n");
}

// "mem": the first clears the map, later ones add; "rd_start" and "rd_size" combine in
// either order; an option without a value does nothing.
KERNEL_TEST(MemoryMap, MemAndRamDiskOptions) {
  reset_state();
  add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
  EXPECT_EQ(early_parse_mem(nullptr), 0);
  EXPECT_EQ(map_text(), "00000000+10000000:1");
  char a[] = "64M", b[] = "32M@0x20000000", c[] = "16M@0x22000000", d[] = "16M@0x30000000";
  EXPECT_EQ(early_parse_mem(a), 0);
  EXPECT_EQ(map_text(), "00000000+04000000:1");
  EXPECT_EQ(usermem, 1);
  EXPECT_EQ(early_parse_mem(b), 0);
  EXPECT_EQ(early_parse_mem(c), 0);
  EXPECT_EQ(map_text(), "00000000+04000000:1 20000000+03000000:1");
  EXPECT_EQ(early_parse_mem(d), 0);
  EXPECT_EQ(map_text(), "00000000+04000000:1 20000000+03000000:1 30000000+01000000:1");

  char size[] = "0x400000", start[] = "0x81000000";
  EXPECT_EQ(rd_size_early(size), 0);
  EXPECT_EQ(rd_start_early(start), 0);
  EXPECT_EQ(initrd_start, 0x81000000u);
  EXPECT_EQ(initrd_end, 0x81400000u);
  initrd_start = initrd_end = 0;
  EXPECT_EQ(rd_start_early(start), 0);
  EXPECT_EQ(rd_size_early(size), 0);
  EXPECT_EQ(rd_start_early(nullptr), 0);
  EXPECT_EQ(rd_size_early(nullptr), 0);
  EXPECT_EQ(initrd_end, 0x81400000u);
}

KERNEL_TEST(MemoryMap, MachineName) {
  EXPECT_STREQ(mips_get_machine_name(), "Unknown");
  LogCapture cap;
  mips_set_machine_name(nullptr);
  EXPECT_STREQ(mips_get_machine_name(), "Unknown");
  mips_set_machine_name(std::string(80, 'm').c_str());
  EXPECT_EQ(std::string(mips_get_machine_name()), std::string(63, 'm'));
  EXPECT_EQ(cap.text(), "MIPS: machine is " + std::string(63, 'm') + "\n");
  strlcpy(mips_machine_name, "Unknown", sizeof(mips_machine_name));
}

// A region sized by aliasing: the image's marker word shows up again at the size where
// the fitted RAM repeats.
TEST(MemoryMap, DetectByAliasing) {
  sim::Settings s = settings({{"DRAM0_SIZE", "256"}});
  s.ram_fitted_mb = 32;
  krevo_test::KernelEnv env(s);
  env.run([] {
    reset_state();
    detect_memory_region(0, 4 << 20, 128 << 20);
    EXPECT_EQ(map_text(), "00000000+02000000:1");
    reset_state();
    detect_memory_region(0, 4 << 20, 16 << 20);
    EXPECT_EQ(map_text(), "00000000+01000000:1");
  });
}

// One whole start-up through setup_arch, in a process of its own (the early option pass
// runs once per image). `check` runs on the kernel stack after setup_arch with the log;
// it returns the first failure, or an empty text.
using Check = std::string (*)(const std::string& log, const char* cmdline);

void run_setup_arch(sim::Settings s, Check check) {
  // A 1 GB board: room for boot allocations beside the interim pools of low memory.
  s.env["DRAM0_SIZE"] = "1024";
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(s);
        env.exit_on_kernel_stop();
        hand_over(env);
        // The result leaves the process from the kernel stack, as a kernel stop does.
        env.run([&] {
          reset_state();
          // The log also goes to stderr, so a kernel stop shows why.
          static console to_stderr = {.name = "stderr",
                                     .write = [](console*, const char* t, unsigned n) { fwrite(t, 1, n, stderr); },
                                     .flags = CON_ENABLED};
          register_console(&to_stderr);
          std::string failure;
          {
            LogCapture cap;
            char* cmdline = nullptr;
            setup_arch(&cmdline);
            failure = check(cap.text(), cmdline);
          }
          std::fprintf(stderr, "%s", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 2);
        });
      },
      ::testing::ExitedWithCode(0), "");
}

std::string expect_in(const std::string& log, const std::string& text) {
  return log.find(text) == std::string::npos ? "missing: " + text + "\nlog:\n" + log : "";
}

std::string expect_not_in(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos ? "present: " + text + "\nlog:\n" + log : "";
}

template <typename... T>
std::string first_failure(T... results) {
  for (const std::string& r : {std::string(results)...})
    if (!r.empty()) return r;
  return "";
}

const char kBuiltin[] =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=96M@160M bmem=150M@512M console=null";

TEST(SetupArchDeathTest, DefaultBoardStartUp) {
  run_setup_arch(settings(), [](const std::string& log, const char* cmdline) -> std::string {
    std::string line = std::string(kBuiltin) + " console=ttyS0,115200";
    return first_failure(
        expect_in(log,
                  "CPU0 revision is: 0002a044 (Broadcom BMIPS4380)\n"
                  "Determined physical RAM map:\n"
                  " memory: 10000000 @ 00000000 (usable)\n"
                  " memory: 30000000 @ 20000000 (usable)\n"),
        expect_in(log, "Initrd not found or empty - disabling initrd\n"),
        expect_not_in(log, "User-defined physical RAM map"),
        std::string(cmdline) == line && std::string(boot_command_line) == line
            ? ""
            : std::string("command line: ") + cmdline,
        // Boot memory over all of low memory; the image and the bitmap stay reserved.
        max_low_pfn == 0x50000 && max_pfn == 0x50000 && min_low_pfn == 0 ? "" : "low pfn",
        reserve_bootmem(0x1000, 0x1000, BOOTMEM_EXCLUSIVE) == -EBUSY ? "" : "image free",
        // Upper memory is free for allocations.
        reserve_bootmem(0x30000000, 0x1000, BOOTMEM_EXCLUSIVE) == 0 ? "" : "upper reserved",
        // The RAM resources, with the kernel's inside the first.
        iomem_resource.child && std::string(iomem_resource.child->name) == "System RAM" &&
                iomem_resource.child->start == 0 && iomem_resource.child->end == 0x0FFFFFFF &&
                iomem_resource.child->child &&
                std::string(iomem_resource.child->child->name) == "Kernel code" &&
                iomem_resource.child->child->start == 0x1000 &&
                iomem_resource.child->child->sibling &&
                std::string(iomem_resource.child->child->sibling->name) == "Kernel data" &&
                iomem_resource.child->sibling &&
                iomem_resource.child->sibling->start == 0x20000000 &&
                iomem_resource.child->sibling->end == 0x4FFFFFFF &&
                !iomem_resource.child->sibling->child
            ? ""
            : "resources",
        nr_cpu_ids == 2 && cpu_possible(0) && cpu_possible(1) ? "" : "possible cpus");
  });
}

// Empty boot flags: the built-in line alone, no trailing blank.
TEST(SetupArchDeathTest, EmptyBootFlags) {
  run_setup_arch(
      settings({{"BOOT_FLAGS", ""}}), [](const std::string&, const char* cmdline) -> std::string {
        return std::string(cmdline) == kBuiltin ? "" : std::string("command line: ") + cmdline;
      });
}

// "mem=" replaces the map; it is printed again.
TEST(SetupArchDeathTest, UserDefinedMap) {
  run_setup_arch(settings({{"BOOT_FLAGS", "console=ttyS0 mem=64M mem=32M@0x20000000"}}),
                 [](const std::string& log, const char*) -> std::string {
                   return first_failure(expect_in(log,
                                                  "User-defined physical RAM map:\n"
                                                  " memory: 04000000 @ 00000000 (usable)\n"
                                                  " memory: 02000000 @ 20000000 (usable)\n"),
                                        max_low_pfn == 0x22000 ? "" : "max_low_pfn");
                 });
}

// The initial RAM disk: accepted, refused as unaligned or below the kernel's window.
TEST(SetupArchDeathTest, RamDisk) {
  // In upper memory past the media region there, which the boot allocator otherwise
  // leaves free.
  run_setup_arch(
      settings({{"BOOT_FLAGS", "rd_size=0x400000 rd_start=0xAA000000"}}),
      [](const std::string& log, const char*) -> std::string {
        return first_failure(
            expect_in(log, "Initial ramdisk at: 0xaa000000 (4194304 bytes)\n"),
            initrd_start == 0xAA000000 && initrd_end == 0xAA400000 ? "" : "initrd",
            initrd_below_start_ok == 1 ? "" : "below_start_ok",
            ROOT_DEV == Root_RAM0 ? "" : "root device",
            reserve_bootmem(0x2A3FF000, 0x1000, BOOTMEM_EXCLUSIVE) == -EBUSY ? ""
                                                                             : "initrd pages free",
            reserve_bootmem(0x2A800000, 0x1000, BOOTMEM_EXCLUSIVE) == 0 ? "" : "past the disk");
      });
  run_setup_arch(settings({{"BOOT_FLAGS", "rd_start=0x81000800 rd_size=4096"}}),
                 [](const std::string& log, const char*) -> std::string {
                   return first_failure(
                       expect_in(log, "initrd start must be page aligned\n"),
                       expect_in(log, "Initrd not found or empty - disabling initrd\n"),
                       initrd_start == 0 && initrd_end == 0 ? "" : "initrd kept",
                       ROOT_DEV == MKDEV(8, 1) ? "" : "root device");
                 });
  run_setup_arch(settings({{"BOOT_FLAGS", "rd_start=0x01000000 rd_size=4096"}}),
                 [](const std::string& log, const char*) -> std::string {
                   return first_failure(expect_in(log, "initrd start < PAGE_OFFSET\n"),
                                        initrd_start == 0 ? "" : "initrd kept");
                 });
  // Past the end of low memory (a 128 MB map, the disk at 192 MB).
  run_setup_arch(settings({{"BOOT_FLAGS", "mem=128M rd_start=0x8C000000 rd_size=4096"}}),
                 [](const std::string& log, const char*) -> std::string {
                   return first_failure(
                       expect_in(log, "Initrd extends beyond end of memory - disabling initrd\n"),
                       initrd_start == 0 && initrd_end == 0 ? "" : "initrd kept");
                 });
}

// A map entry of 512 MB at 0x40000000 gives a resource clipped to 0x4FFFFFFF; entries at
// 0x50000000 and up get none.
TEST(SetupArchDeathTest, ResourcesEndAtLowMemory) {
  run_setup_arch(settings({{"BOOT_FLAGS", "mem=128M mem=512M@0x40000000 mem=16M@0x60000000"}}),
                 [](const std::string&, const char*) -> std::string {
                   const resource* r = iomem_resource.child;
                   if (!r || r->start != 0 || r->end != 0x07FFFFFF) return std::string("first");
                   r = r->sibling;
                   if (!r || r->start != 0x40000000 || r->end != 0x4FFFFFFF ||
                       std::string(r->name) != "System RAM" ||
                       r->flags != (IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY))
                     return std::string("second");
                   return std::string(r->sibling ? "third" : "");
                 });
}

// A map with no RAM below low memory's end stops the system, and so does one whose RAM
// all lies below the image's end, leaving no place for the boot allocator's bitmap.
TEST(SetupArchDeathTest, NoUsableRamStops) {
  krevo_test::set_death_test_style();
  for (const char* mem : {"mem=16M@0x60000000", "mem=4K@0x1000"}) {
    EXPECT_EXIT(
        {
          std::string flags = std::string("console=ttyS0,115200 ") + mem;
          krevo_test::KernelEnv env(settings({{"BOOT_FLAGS", flags.c_str()}}));
          env.exit_on_kernel_stop();
          hand_over(env);
          env.run([] {
            // The serial console comes only with console_init: the log goes to stderr.
            kernel_log_to_stderr();
            reset_state();
            char* cmdline;
            setup_arch(&cmdline);
          });
          std::exit(0);
        },
        // The board's panic time-out (180 s; no delay loop calibrated yet) ends in the
        // chip's reset, which ends the run with status 100.
        ::testing::ExitedWithCode(100),
        "Kernel panic - not syncing: Incorrect memory mapping !!!\n(.|\n)*Rebooting in 180 seconds..")
        << mem;
  }
}

}  // namespace

namespace {

// The start-up calls: a hot-pluggable device per present processor (a failing one is
// reported and skipped) and the "mips" debugfs directory.
KERNEL_TEST(ArchStartupCalls, ProcessorDevicesAndDebugfsDirectory) {
  LogCapture cap;
  EXPECT_EQ(topology_init(), 0);
  for (unsigned i = 0; i < 2; i++) {
    device* dev = get_cpu_device(i);
    ASSERT_NE(dev, nullptr) << i;
    cpu* c = reinterpret_cast<cpu*>(reinterpret_cast<char*>(dev) - offsetof(cpu, dev));
    EXPECT_EQ(c->hotpluggable, 1);
  }
  // Registered already: each is reported and the call still succeeds.
  EXPECT_EQ(topology_init(), 0);
  EXPECT_NE(cap.text().find("topology_init: register_cpu 0 failed (-17)\n"), std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("topology_init: register_cpu 1 failed (-17)\n"), std::string::npos)
      << cap.text();

  EXPECT_EQ(debugfs_mips(), 0);
  ASSERT_NE(mips_debugfs_dir, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mips_debugfs_dir->d_name.name)), "mips");
  EXPECT_TRUE(IS_ROOT(mips_debugfs_dir->d_parent));
}

}  // namespace

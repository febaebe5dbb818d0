// Board start-up from the boot loader: the board settings from the firmware's
// environment, the early console UART, the RAM size and regions, the SMP hooks, the
// memory set-up hook, the system type and the fatal-error exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "board_setup_support.h"
#include "sim/devices.h"
#include "sim/chip.h"

#include <krevo/notifier.h>

using namespace krevo;
using board_setup::hand_over;
using board_setup::map_text;
using board_setup::reset_state;
using board_setup::settings;

namespace {

std::string mac_text() {
  char buf[24];
  const u8* m = brcm_primary_macaddr;
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

// prom_init on a board with these settings; the log it wrote.
std::string boot_prom(krevo_test::KernelEnv& env) {
  hand_over(env);
  std::string log;
  env.run([&] {
    reset_state();
    LogCapture cap;
    prom_init();
    log = cap.text();
  });
  return log;
}

// The default environment: every variable read and stored.
TEST(BoardStartup, ReadsTheBootLoaderEnvironment) {
  krevo_test::KernelEnv env(
      settings({{"KREVO_FFS_STARTAD", "1f00000"}, {"KREVO_FFS_SIZE", "0x600000"}}));
  std::string log = boot_prom(env);
  EXPECT_NE(log.find("Fetching vars from bootloader... found 17 vars.\n"), std::string::npos)
      << log;
  EXPECT_EQ(mac_text(), "00:10:18:75:84:01");
  EXPECT_EQ(brcm_eth0_no_mdio, 0);
  EXPECT_STREQ(brcm_eth0_phy, "INT");
  EXPECT_STREQ(brcm_eth0_phyaddr, "1");
  EXPECT_EQ(brcm_eth0_speed, 100u);
  EXPECT_EQ(brcm_dram0_size_mb, 128u);
  EXPECT_EQ(brcm_dram1_size_mb, 0u);
  EXPECT_STREQ(brcm_cfe_boardname, "BCM97584SFF");
  EXPECT_STREQ(arcs_cmdline, "console=ttyS0,115200");
  EXPECT_EQ(brcm_mtd_rootfs_start, 0x1f00000u);
  EXPECT_EQ(brcm_mtd_rootfs_len, 0x600000u);
  EXPECT_EQ(brcm_mtd_flash_size_mb, 512u);
  EXPECT_STREQ(brcm_mtd_flash_type, "NAND");
  EXPECT_NE(log.find("Options: moca=0 sata=1 pcie=0 usb=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Using 128 MB + 0 MB RAM (from CFE)\n"), std::string::npos) << log;
  // The default root device is the first disk's first partition, mounted writable.
  EXPECT_EQ(ROOT_DEV, MKDEV(8, 1));
  EXPECT_EQ(root_mountflags, MS_SILENT);
  // The SMP operations and the exception-base hook of the BMIPS threads.
  EXPECT_EQ(mp_ops, &bmips43xx_smp_ops);
  EXPECT_EQ(board_ebase_setup, &bmips_ebase_setup);
}

// Values that convert only in part, or not at all, keep the defaults but still count.
TEST(BoardStartup, ValuesThatDoNotConvert) {
  struct Case {
    const char* name;
    const char* value;
    std::string mac;
    unsigned long speed;
    int no_mdio;
  };
  const Case cases[] = {
      {"ETH0_HWADDR", "00-10-18-AA-BB-CC", "00:10:18:aa:bb:cc", 100, 0},
      {"ETH0_HWADDR", "0010", "00:00:de:ad:be:ef", 100, 0},
      {"ETH0_HWADDR", "00:10:18:aa:bb", "00:00:de:ad:be:ef", 100, 0},
      {"ETH0_HWADDR", "00:10:18:aa:bb:", "00:00:de:ad:be:ef", 100, 0},
      {"ETH0_HWADDR", "00:10:18:aa:bb:cg", "00:00:de:ad:be:ef", 100, 0},
      {"ETH0_SPEED", "100M", "00:10:18:75:84:01", 0, 0},
      {"ETH0_SPEED", "0x3e8", "00:10:18:75:84:01", 1000, 0},
      {"ETH0_MDIO_MODE", "boot", "00:10:18:75:84:01", 100, 1},
      {"ETH0_MDIO_MODE", "0", "00:10:18:75:84:01", 100, 1},
      {"ETH0_MDIO_MODE", "bootx", "00:10:18:75:84:01", 100, 0},
  };
  for (const Case& c : cases) {
    krevo_test::KernelEnv env(settings({{c.name, c.value}}));
    std::string log = boot_prom(env);
    EXPECT_EQ(mac_text(), c.mac) << c.name << "=" << c.value;
    EXPECT_EQ(brcm_eth0_speed, c.speed) << c.name << "=" << c.value;
    EXPECT_EQ(brcm_eth0_no_mdio, c.no_mdio) << c.name << "=" << c.value;
    EXPECT_NE(log.find("found 17 vars.\n"), std::string::npos) << log;
  }
  // A variable the firmware does not have is not counted.
  // Strings are cut to their buffers.
  sim::Settings s = settings({{"CFE_BOARDNAME", std::string(70, 'b').c_str()}});
  s.env.erase("FLASH_TYPE");
  krevo_test::KernelEnv env(s);
  std::string log = boot_prom(env);
  EXPECT_NE(log.find("found 16 vars.\n"), std::string::npos) << log;
  EXPECT_STREQ(brcm_mtd_flash_type, "");
  EXPECT_EQ(std::string(brcm_cfe_boardname), std::string(63, 'b'));
}

// The MAC scan stops at the terminator even where the scratch buffer behind it still
// holds the longer value read last (the flash type, the last variable of a start-up).
TEST(BoardStartup, ShortMacIgnoresStaleBytes) {
  {
    krevo_test::KernelEnv env(settings({{"FLASH_TYPE", "00:11:22:33:44:55:66"}}));
    boot_prom(env);
  }
  krevo_test::KernelEnv env(settings({{"ETH0_HWADDR", "00:11"}}));
  boot_prom(env);
  EXPECT_EQ(mac_text(), "00:00:de:ad:be:ef");
}

// Which UART "console=" names, and the "ubiroot" and "memc1=" words.
TEST(BoardStartup, EarlyUartAndBootFlagWords) {
  struct Case {
    const char* flags;
    u32 uart;
  };
  const Case cases[] = {
      {"console=ttyS1,115200 ubiroot", 0x10406840},
      {"console=null", 0x10406800},
      {"console=ttyS3", 0x10406800},
      {"quiet console=ttyS2,115200", 0x10406880},
      {"root=/dev/sda1 console=ttyS 1", 0x10406800},
      {"", 0x10406800},
  };
  for (const Case& c : cases) {
    krevo_test::KernelEnv env(settings({{"BOOT_FLAGS", c.flags}}));
    boot_prom(env);
    EXPECT_EQ(brcm_early_uart, c.uart + 0x80000000u) << c.flags;
  }
  {
    krevo_test::KernelEnv env(settings({{"BOOT_FLAGS", "console=ttyS1,115200 ubiroot"}}));
    boot_prom(env);
    EXPECT_STREQ(arcs_cmdline,
                 "console=ttyS1,115200 ubiroot ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs");
    // The divisor for 115200 baud from the default clock, and 8N1 with the latch closed.
    env.run([] {
      hw_io_write(0x1040684C, 4, 0x83);
      EXPECT_EQ(hw_io_read(0x10406840, 4), 44u);
      EXPECT_EQ(hw_io_read(0x10406844, 4), 0u);
      hw_io_write(0x1040684C, 4, 0x03);
    });
  }
  {
    // The appended words are cut to the boot flags' bound.
    std::string flags = "ubiroot " + std::string(4080, 'x');
    krevo_test::KernelEnv env(settings({{"BOOT_FLAGS", flags.c_str()}}));
    boot_prom(env);
    EXPECT_EQ(std::string(arcs_cmdline),
              (flags + " ubi.mtd=rootfs rootfstype=ubifs").substr(0, 4095));
  }
  krevo_test::KernelEnv env(settings({{"BOOT_FLAGS", "console=ttyS0 memc1=256M"}}));
  std::string log = boot_prom(env);
  EXPECT_NE(log.find("warning: MEMC1 is not available on this system; ignoring\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(brcm_dram1_krevo_mb, 0u);
}

// The RAM regions for the sizes the boot loader reports.
TEST(BoardStartup, RamRegions) {
  struct Case {
    const char* dram0;
    const char* dram1;
    std::string map;
    unsigned long dram1_mb, dram1_start;
    bool split;
  };
  const Case cases[] = {
      {"128", "0", "00000000+08000000:1", 0, 0x60000000, false},
      {"1024", "0", "00000000+10000000:1 20000000+30000000:1", 0, 0x60000000, false},
      // The extra memory goes to the media regions from where the kernel's RAM ends.
      {"1536", "0", "00000000+10000000:1 20000000+30000000:1", 512, 0x50000000, true},
      {"1536", "256", "00000000+10000000:1 20000000+30000000:1", 256, 0x60000000, false},
      {"384", "0", "00000000+10000000:1 20000000+08000000:1", 0, 0x60000000, false},
  };
  for (const Case& c : cases) {
    krevo_test::KernelEnv env(settings({{"DRAM0_SIZE", c.dram0}, {"DRAM1_SIZE", c.dram1}}));
    std::string log = boot_prom(env);
    EXPECT_EQ(map_text(), c.map) << c.dram0;
    EXPECT_EQ(brcm_dram1_size_mb, c.dram1_mb) << c.dram0;
    EXPECT_EQ(brcm_dram1_start, c.dram1_start) << c.dram0;
    EXPECT_EQ(
        log.find("MEMC0 split: 1024 MB -> Krevo; 512 MB -> extra bmem\n") != std::string::npos,
        c.split)
        << log;
  }
}

// Without firmware the defaults stay and RAM is sized by looking for aliasing.
TEST(BoardStartup, NoFirmwareProbesTheRam) {
  struct Case {
    unsigned fitted;
    unsigned long mb;
  };
  for (Case c :
       {Case{64, 64}, Case{16, 16}, Case{4, 4}, Case{128, 128}, Case{256, 256}, Case{1024, 256}}) {
    sim::Settings s = settings({{"DRAM0_SIZE", "1024"}}, false);
    s.ram_fitted_mb = c.fitted;
    krevo_test::KernelEnv env(s);
    env.board().ram_ptr(0);
    *static_cast<u32*>(env.board().ram_ptr(0)) = 0x12345678;
    std::string log = boot_prom(env);
    EXPECT_NE(log.find("Fetching vars from bootloader... none present, using defaults.\n"),
              std::string::npos)
        << log;
    char line[64];
    std::snprintf(line, sizeof line, "Probing system memory size... found %lu MB\n", c.mb);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(brcm_dram0_size_mb, c.mb);
    EXPECT_EQ(mac_text(), "00:00:de:ad:be:ef");
    EXPECT_STREQ(arcs_cmdline, "");
    EXPECT_EQ(brcm_early_uart, 0x90406800u);
    // The probe puts the word it used back.
    EXPECT_EQ(*static_cast<u32*>(env.board().ram_ptr(0)), 0x12345678u);
  }
}

// The board's fitted RAM repeats across the controller's window.
TEST(BoardStartup, SmallerRamAliasesAcrossTheWindow) {
  sim::Settings s = settings({{"DRAM0_SIZE", "1024"}});
  s.ram_fitted_mb = 512;
  krevo_test::KernelEnv env(s);
  auto* low = static_cast<volatile u32*>(env.board().ram_ptr(0x00100000));
  auto* upper = static_cast<volatile u32*>(env.board().ram_ptr(0x20100000));
  *low = 1;
  *upper = 2;
  // Physical 0x30100000 is controller offset 512 MB + 1 MB: offset 1 MB again.
  EXPECT_EQ(*static_cast<volatile u32*>(env.board().ram_ptr(0x30100000)), 1u);
  // Physical 0x40100000 is offset 768 MB + 1 MB: 256 MB + 1 MB, the upper word.
  EXPECT_EQ(*static_cast<volatile u32*>(env.board().ram_ptr(0x40100000)), 2u);
  EXPECT_EQ(env.board().ram_bytes(), 1024u << 20);
  EXPECT_EQ(env.board().fitted_bytes(), 512u << 20);
}

// The platform memory set-up: reset hooks, panic time-out, preferred console.
TEST(BoardStartup, PlatformMemorySetup) {
  krevo_test::KernelEnv env(settings());
  boot_prom(env);
  env.run([] {
    plat_mem_setup();
    EXPECT_EQ(_machine_restart, &brcm_machine_restart_mips);
    EXPECT_EQ(_machine_halt, &brcm_machine_halt);
    EXPECT_EQ(pm_power_off, &brcm_machine_halt);
    EXPECT_EQ(panic_timeout, 180);
    EXPECT_STREQ(console_cmdline[0].name, "ttyS");
    EXPECT_EQ(console_cmdline[0].index, 0);
    EXPECT_STREQ(console_cmdline[0].options, "115200");
  });
}

TEST(BoardStartup, SystemTypeFromTheChipFamily) {
  struct Case {
    u32 family;
    const char* text;
  };
  const Case cases[] = {
      {0x75840000, "BCM7584A0 STB platform"}, {0x75840010, "BCM7584B0 STB platform"},
      {0x35480000, "BCM3548A0 DTV platform"}, {0x00760010, "BCM7600B0 DVD platform"},
      {0x00740000, "BCM7400A0 STB platform"}, {0x07630020, "BCM76300C0 DVD platform"},
  };
  krevo_test::KernelEnv env(settings());
  for (const Case& c : cases) {
    sim::chip_ctrl(env.board()).set_ids(c.family, c.family);
    env.run([&] { EXPECT_STREQ(get_system_type(), c.text) << std::hex << c.family; });
  }
}

TEST(BoardStartup, HexDigits) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {':', -1}, {'\0', -1}};
  for (auto [c, v] : cases) EXPECT_EQ(hex(c), v) << c;
}

// The fatal start-up error: on the firmware's console, then back to the firmware with
// status 1; the message is cut to fit its 128-byte buffer with the line end.
TEST(BoardStartupDeathTest, DieReturnsToTheFirmware) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(settings());
        env.exit_on_kernel_stop();
        // The message reaches the console with the core's 1 GB window bit (register 22
        // select 3 bit 12) already cleared.
        env.board().uart(0).set_sink([](const char* d, std::size_t n) {
          std::fprintf(stderr, "[bit12=%u]", hw_mfc0(22, 3) >> 12 & 1);
          fwrite(d, 1, n, stderr);
        });
        env.run([] {
          cfe_init(cfe_handle, 0, cfe_entry);
          hw_mtc0(22, 3, hw_mfc0(22, 3) | 1u << 12);
          cfe_die_drain_loops = 1000;
          cfe_die("PANIC: BCM%04x kernel cannot boot on BCM%04x chip.\n", 0x7584, 0x7252);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "\\[bit12=0\\]PANIC: BCM7584 kernel cannot boot on BCM7252 chip.\n\r\n");
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(settings());
        env.exit_on_kernel_stop();
        env.board().uart(0).set_sink([](const char* d, std::size_t n) { fwrite(d, 1, n, stderr); });
        env.run([] {
          cfe_init(cfe_handle, 0, cfe_entry);
          cfe_die_drain_loops = 10;
          cfe_die("%s", std::string(200, 'x').c_str());
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "(^|[^x])x{125}\r\n");
}

// Without firmware the message goes to the kernel log and the kernel stops.
TEST(BoardStartupDeathTest, DieWithoutFirmwareIsAKernelBug) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(settings({}, false));
        env.exit_on_kernel_stop();
        env.run([] {
          cfe_seal = 0;
          // With no firmware to return to the stopped kernel waits for ever: the test
          // ends the process once the kernel bug is reported.
          struct Out {
            static void write(console*, const char* s, unsigned n) {
              fwrite(s, 1, n, stderr);
              if (std::string(s, n).find("Kernel bug detected") != std::string::npos) std::_Exit(1);
            }
          };
          static console err = {.name = "stderr", .write = Out::write, .flags = CON_ENABLED};
          register_console(&err);
          cfe_die("no chip %d", 7);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "no chip 7\r\n(.|\n)*Kernel bug detected");
}

}  // namespace

namespace {

pt_regs* nmi_regs_seen = reinterpret_cast<pt_regs*>(1);
int nmi_first_calls, nmi_second_calls;
void nmi_first(pt_regs* regs) { nmi_first_calls++, nmi_regs_seen = regs; }
void nmi_second(pt_regs* regs) { nmi_second_calls++, nmi_regs_seen = regs; }

// A loadable driver's handler runs from the platform's notifier with no register set;
// setting another replaces it, and the notifier is not chained a second time.
KERNEL_TEST(BoardStartup, NmiHandlerOfALoadableDriver) {
  brcm_set_nmi_handler(nmi_first);
  brcm_set_nmi_handler(nmi_second);
  EXPECT_NE(brcm_nmi_notifier_nb.next, &brcm_nmi_notifier_nb);
  EXPECT_EQ(brcm_nmi_notifier_nb.notifier_call(&brcm_nmi_notifier_nb, 0, nullptr), NOTIFY_DONE);
  EXPECT_EQ(nmi_first_calls, 0);
  EXPECT_EQ(nmi_second_calls, 1);
  EXPECT_EQ(nmi_regs_seen, nullptr);
}

}  // namespace

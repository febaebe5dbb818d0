// The simulated box boots and says who it is on UART 0.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "host_command.h"
#include "log_capture.h"

namespace {

using BoxRun = krevo_test::HostCommand;

// The box's output as UART 0 carried it.
BoxRun run_box_raw(const std::string& args) {
  // Where the host cannot start i386 programs the box runs under the build's emulator.
  std::string emulator = KREVO_EMULATOR;
  std::string cmd = (emulator.empty() ? "" : emulator + " ") + KREVO_BOX + " --quiet-board " + args + " </dev/null 2>/dev/null";
  return krevo_test::run_host_command(cmd);
}

// The output lines without their time stamps.
BoxRun run_box(const std::string& args) {
  BoxRun r = run_box_raw(args);
  r.out = strip_log_times(r.out);
  return r;
}

TEST(Boot, BannerOnSerialConsole) {
  BoxRun r = run_box("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Krevo version 4.10.12 (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(") (gcc version 16.2.0 (GCC) ) #1 SMP Wed Apr 26 15:34:52 UTC 2017\r\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Kernel command line: ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs "
                       "bmem=96M@160M bmem=150M@512M console=null console=ttyS0,115200\r\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("goes no further yet"), std::string::npos) << r.out;
}

// Start-up goes on to process 1 and kthreadd (process 2), which makes the first workers
// of CPU 0's pools and of the unbound pool (id 4), each processor's soft-interrupt thread,
// the two RCU grace-period threads and, as CPU 1 comes up, the first workers of its
// pools; the task list shows them before the halt.
TEST(Boot, ProcessOneAndKthreaddMakeThePerCpuThreads) {
  BoxRun r = run_box("--virtual-clock");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("pid_max: default: 32768 minimum: 301\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hierarchical RCU implementation.\r\n"), std::string::npos) << r.out;
  // Name, then pid and parent's pid.
  for (const char* line : {"swapper/0 .* 1      0 0x", "kthreadd .* 2      0 0x", "kworker/0:0 .* 3      2 0x",
                           "kworker/0:0H .* 4      2 0x", "kworker/u4:0 .* 5      2 0x", "ksoftirqd/0 .* 6      2 0x",
                           "rcu_sched .* 7      2 0x", "rcu_bh .* 8      2 0x", "ksoftirqd/1 .* 9      2 0x",
                           "kworker/1:0 .* 10      2 0x", "kworker/1:0H .* 11      2 0x"})
    EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << line << "\n" << r.out;
  EXPECT_LT(r.out.find("kworker/1:0H"), r.out.find("Start-up goes no further yet: halting.\r\n")) << r.out;
}

// Board start-up and architecture set-up report the processor, the boot loader's
// settings, the RAM map and the primary caches before the command line.
TEST(Boot, ArchitectureSetupReport) {
  BoxRun r = run_box("--virtual-clock");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Fetching vars from bootloader... found 17 vars.\r\n"
                       "Options: moca=0 sata=1 pcie=0 usb=1\r\n"
                       "Using 1024 MB + 0 MB RAM (from CFE)\r\n"
                       "CPU0 revision is: 0002a044 (Broadcom BMIPS4380)\r\n"
                       "Determined physical RAM map:\r\n"
                       " memory: 10000000 @ 00000000 (usable)\r\n"
                       " memory: 30000000 @ 20000000 (usable)\r\n"
                       "bmem: adding 96 MB RESERVED region at 160 MB (0x06000000@0x0a000000)\r\n"
                       "bmem: adding 150 MB RESERVED region at 512 MB (0x09600000@0x20000000)\r\n"
                       "Initrd not found or empty - disabling initrd\r\n"
                       "Primary instruction cache 64kB, VIPT, 4-way, linesize 64 bytes.\r\n"
                       "Primary data cache 32kB, VIPT, 2-way, cache aliases, linesize 64 bytes\r\n"
                       "Zone ranges:\r\n"),
            std::string::npos)
      << r.out;
}

// The chip's option bits decide the features board start-up reports.
TEST(Boot, ChipOptionsDecideTheFeatures) {
  BoxRun r = run_box("--virtual-clock --chip-options 0x04080000");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Options: moca=0 sata=0 pcie=0 usb=0\r\n"), std::string::npos) << r.out;
}

// The page allocator comes up from the banks: zone and node ranges, the zone list, and the
// summary, whose available and reserved parts add up to the RAM fitted.
TEST(Boot, MemoryComesUpFromTheBanks) {
  struct Case {
    const char* mem;
    const char* ranges;
    unsigned long total_k;
  };
  const Case cases[] = {
      {"1024",
       "Zone ranges:\r\n"
       "  Normal   [mem 0x0000000000000000-0x000000004fffffff]\r\n"
       "Movable zone start for each node\r\n"
       "Early memory node ranges\r\n"
       "  node   0: [mem 0x0000000000000000-0x000000000fffffff]\r\n"
       "  node   0: [mem 0x0000000020000000-0x000000004fffffff]\r\n"
       "Initmem setup node 0 [mem 0x0000000000000000-0x000000004fffffff]\r\n"
       "percpu: Embedded ",
       1048576},
      {"64",
       "Zone ranges:\r\n"
       "  Normal   [mem 0x0000000000000000-0x0000000003ffffff]\r\n"
       "Movable zone start for each node\r\n"
       "Early memory node ranges\r\n"
       "  node   0: [mem 0x0000000000000000-0x0000000003ffffff]\r\n"
       "Initmem setup node 0 [mem 0x0000000000000000-0x0000000003ffffff]\r\n"
       "percpu: Embedded ",
       65536},
  };
  for (const Case& c : cases) {
    BoxRun r = run_box(std::string("--virtual-clock DRAM0_SIZE=") + c.mem);
    EXPECT_EQ(r.status, 0) << c.mem;
    // The per-CPU first chunk is laid out between the node set-up and the zone list.
    std::size_t ranges = r.out.find(c.ranges);
    ASSERT_NE(ranges, std::string::npos) << r.out;
    std::size_t percpu_end = r.out.find("\r\n", ranges + std::strlen(c.ranges));
    std::string percpu(r.out, ranges, percpu_end - ranges);
    EXPECT_NE(percpu.find(" r8192 d"), std::string::npos) << percpu;
    EXPECT_EQ(r.out.compare(percpu_end, 71,
                            "\r\nBuilt 1 zonelists in Zone order, mobility grouping on.  Total pages: "),
              0)
        << r.out;
    std::size_t at = r.out.find("Memory: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned long avail = 0, total = 0, reserved = 0;
    const char* line = r.out.c_str() + at;
    ASSERT_EQ(std::sscanf(line, "Memory: %luK/%luK available", &avail, &total), 2) << line;
    const char* res = std::strstr(line, " bss, ");
    ASSERT_NE(res, nullptr) << line;
    ASSERT_EQ(std::sscanf(res, " bss, %luK reserved", &reserved), 1) << line;
    EXPECT_EQ(total, c.total_k) << line;
    EXPECT_EQ(avail + reserved, total) << line;
    EXPECT_LT(r.out.find("Kernel command line: "), at) << "the summary follows the command line";
  }
}

TEST(Boot, SilentWithoutSerialConsole) {
  // The built-in line ends in console=null: without the boot loader naming a serial
  // console the box says nothing, but still stops cleanly.
  BoxRun r = run_box("BOOT_FLAGS=quiet");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// The serial console registers from console_init as a boot console and replays the
// whole log; without "console=" naming it (the built-in line ends in console=null) the
// box says nothing.
TEST(Boot, ConsoleReplaysTheLogWhenNamed) {
  BoxRun r = run_box_raw("--virtual-clock");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("[    0.", 0), 0u) << r.out;
  std::string plain = strip_log_times(r.out);
  EXPECT_EQ(plain.rfind("Krevo version 4.10.12 (", 0), 0u) << plain;
  std::size_t enabled = plain.find("bootconsole [ttyS0] enabled\r\n");
  ASSERT_NE(enabled, std::string::npos) << plain;
  EXPECT_LT(plain.find("Kernel command line: "), enabled);
  EXPECT_EQ(plain.find("printk messages dropped"), std::string::npos) << plain;
  for (const char* flags : {"BOOT_FLAGS=", "BOOT_FLAGS=console=ttyS0,115200 console=null"}) {
    BoxRun quiet = run_box_raw(std::string("--virtual-clock '") + flags + "'");
    EXPECT_EQ(quiet.status, 0) << flags;
    EXPECT_EQ(quiet.out, "") << flags;
  }
}

// "log_buf_len" moves the log to a larger ring from boot memory, keeping what it held.
TEST(Boot, LargerLogBuffer) {
  BoxRun r = run_box("--virtual-clock 'BOOT_FLAGS=console=ttyS0,115200 log_buf_len=100000'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Krevo version 4.10.12 (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("log_buf_len: 131072 bytes\r\nearly log buf free: "), std::string::npos) << r.out;
}

TEST(Boot, SmallBoxBoots) {
  BoxRun r = run_box("--mem 64 --virtual-clock");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Krevo version 4.10.12 (", 0), 0u) << r.out;
}

// Interrupts come on after the early time set-up, and the tick then runs on the
// Count/Compare timer: the delay loop is calibrated against it, the log's time stamps
// move on, and every start-up function returns with interrupts still on.
TEST(Boot, TheTickRunsOnceInterruptsAreOn) {
  BoxRun r = run_box_raw("--virtual-clock");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\] Calibrating delay loop\.\.\. [0-9]+\.[0-9]{2} BogoMIPS \(lpj=[0-9]+\)\r\n)")))
      << r.out;
  EXPECT_EQ(r.out.find("returned with disabled interrupts"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Interrupts were enabled early"), std::string::npos) << r.out;
  std::size_t halt = r.out.find("] Start-up goes no further yet: halting.\r\n");
  ASSERT_NE(halt, std::string::npos) << r.out;
  std::size_t stamp = r.out.rfind('[', halt);
  ASSERT_NE(stamp, std::string::npos);
  EXPECT_NE(r.out.substr(stamp, halt - stamp), "[    0.000000") << "jiffies never moved\n" << r.out;
}

TEST(Boot, TooManyInitArgumentsPanicOnceTheConsoleIsUp) {
  // The path and 32 words fit the first program's arguments; the 33rd stops start-up
  // with a panic, which restarts the box at once with "panic=-1" (the chip's reset ends
  // the run with status 100).
  std::string flags = "console=ttyS0,115200 panic=-1";
  for (int i = 1; i <= 33; i++) flags += " w" + std::to_string(i);
  BoxRun r = run_box("'BOOT_FLAGS=" + flags + "'");
  EXPECT_EQ(r.status, 100);
  EXPECT_NE(r.out.find("Kernel panic - not syncing: Too many boot init vars at `w33'"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("goes no further yet"), std::string::npos) << r.out;
}

}  // namespace

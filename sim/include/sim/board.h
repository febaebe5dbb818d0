// The simulated BCM7584 board: RAM, the two BMIPS4380 threads, the register bus with
// its device models, the board clock and the boot firmware.
//
// The board owns fixed host addresses (the kernel's half of the address space), so a
// process has at most one board at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/cache_log.h"
#include "sim/clock.h"
#include "sim/cpu.h"

namespace sim {

struct Settings {
  // The boot-loader environment, readable through the firmware's get-environment call.
  std::map<std::string, std::string> env;
  unsigned cpu_mhz = 810;             // processor clock; Count runs at half of it
  Clock::Mode clock = Clock::Mode::Host;
  bool firmware_present = true;       // false: the entry seal is not "CFE1"
  // true: the core's Count/Compare counter follows the CPU clock divider (CP0 register 22
  // select 0 bit 6 reads 0 and Count runs at half the divided clock); false: it keeps a
  // fixed rate whatever the divider.
  bool count_follows_divider = false;
  // RAM actually fitted, in MB (0: what DRAM0_SIZE reports). The controller decodes its
  // whole window (the larger of the two sizes): smaller RAM repeats across the window, as
  // RAM chips whose upper address lines are not connected do.
  unsigned ram_fitted_mb = 0;
  // The wake-up timer's counter at power-on: the seconds the persistent clock reads at
  // start-up (the first step of the 27 MHz prescaler begins at board time 0).
  std::uint32_t wktmr_start = 0;
  // The chip family and product registers (0x10404000, 0x10404004): BCM7584 A0 by
  // default. The chip option bits (0x10404030): bit 19 SATA absent, bit 26 USB absent.
  std::uint32_t chip_family = 0x75840000;
  std::uint32_t chip_product = 0x75840000;
  std::uint32_t chip_options = 0;
  // The USB capability words (0x10480000-0x1048001C): bit 0 present, bits 2-3 the kind
  // (0 EHCI, 1 OHCI), bits 8-31 the controller's offset from 0x10000000. Default: two
  // EHCI and two OHCI controllers.
  std::uint32_t usb_caps[8] = {0x00480301, 0x00480405, 0x00480501, 0x00480605, 0, 0, 0, 0};
  // Whether the boot loader set the USB over-current polarity (bit 4 of 0x10480200).
  bool usb_ioc_set = true;
  // The SATA core's ports-implemented register (0x1018100C); 0 is allowed.
  std::uint32_t sata_ports_implemented = 0x3;
  // The EBI chip selects as the boot loader leaves them: base and configuration
  // registers of chip selects 0-4 (0x10410C00 + 8j, 0x10410C04 + 8j), the SPI marks
  // (0x10410D20) and the NAND controller's chip-select register (0x10412814). Default:
  // NAND on chip select 0.
  std::uint32_t ebi_cs_base[5] = {};
  std::uint32_t ebi_cs_config[5] = {};
  std::uint32_t ebi_spi_cs = 0;
  std::uint32_t nand_cs_select = 0x100;
  // A host file the boot loader places in RAM as the initial RAM disk (none when empty):
  // at physical kInitrdBase, with " rd_start=0x83000000 rd_size=N" appended to BOOT_FLAGS.
  std::string initrd;

  // Defaults: a 1 GB box whose boot flags name the serial console.
  static Settings defaults();
  // "NAME=VALUE" sets an environment variable; returns false for a malformed item.
  bool set(const std::string& item);
  unsigned dram_mb() const;
  // The RAM fitted, in MB (at least 4, at most the window).
  unsigned fitted_mb() const;
};

class Firmware;
class Uart;
struct CodeState;

// Physical memory layout of the board.
constexpr std::uint32_t kKsegBase = 0x80000000u;
constexpr std::uint32_t kLowRamEnd = 0x10000000u;    // first 256 MB at physical 0
constexpr std::uint32_t kUpperRamBase = 0x20000000u; // the rest from here, up to 768 MB
constexpr std::uint32_t kUpperRamMax = 0x30000000u;
constexpr std::uint32_t kRegBase = 0x10000000u, kRegEnd = 0x20000000u;
// Where the boot loader puts an initial RAM disk: 48 MB, below the media-memory regions
// that start at 64 MB by default.
constexpr std::uint32_t kInitrdBase = 0x03000000u;
constexpr std::uint32_t kImagePhys = 0x00001000u;    // where the loader places the image
// The BMIPS4380 core register block (reset-vector relocation and the rest); CP0
// register 22 select 6 reads this base, and the core is reached at base | 0x80000000.
constexpr std::uint32_t kBmipsCoreBase = 0x11F00000u;
// The host address range the board reserves for the kernel's own windows.
constexpr std::uint32_t kReservedBase = 0x80000000u, kReservedEnd = 0xE0000000u;
// The kernel's mapped windows (vmalloc, the colour slots, the coherent window): pages
// there are reached through page tables and the TLB, which native code mirrors with
// hw_map_window. They end where the board's host area begins (sim/host_area.h).
constexpr std::uint32_t kWindowBase = 0xD0000000u, kWindowEnd = 0xDF800000u;

class Board {
 public:
  explicit Board(Settings settings);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board* instance();

  const Settings& settings() const { return settings_; }
  Bus& bus() { return bus_; }
  Clock& clock() { return clock_; }
  Tlb& tlb() { return tlb_; }
  // What the processors know about code: decoded-code versions and the bound gates.
  CodeState& code() { return *code_; }
  Cpu& cpu(unsigned n) { return *cpus_[n]; }
  unsigned ncpus() const { return 2; }
  Firmware& firmware() { return *firmware_; }
  // What the kernel asked of the caches (sim/cache_log.h).
  CacheLog& cache_log() { return cache_log_; }
  Uart& uart(unsigned n) { return *uarts_.at(n); }
  void add_uart(Uart* u) { uarts_.push_back(u); }
  void own(std::unique_ptr<Device> dev) { devices_.push_back(std::move(dev)); }

  // RAM: the size in bytes of the controller's window, and the host pointer of a physical
  // RAM address (null outside RAM). Physical p of RAM is always at host address
  // p + 0x80000000. When less RAM is fitted than the window holds, the window shows the
  // fitted RAM again and again (ram_file_offset wraps at the fitted size).
  std::uint32_t ram_bytes() const { return ram_bytes_; }
  std::uint32_t fitted_bytes() const { return fitted_bytes_; }
  bool is_ram(std::uint32_t phys, std::uint32_t len = 1) const;
  void* ram_ptr(std::uint32_t phys) const;
  // Memory-file offset of a physical RAM address.
  std::uint64_t ram_file_offset(std::uint32_t phys) const;
  int ram_fd() const { return ram_fd_; }
  // A page of the kernel's mapped windows as native code sees it (hw_map_window): the
  // RAM page at phys, or nothing (a frame outside RAM stays unreachable, as a bus error
  // would leave it). False when vaddr is not a page of the windows.
  bool map_window(std::uint32_t vaddr, std::uint32_t phys);
  bool unmap_window(std::uint32_t vaddr);

  // Power-on: the firmware starts on CPU 0, on a host thread of its own, and enters the
  // kernel. `run` returns the status the kernel passed to the firmware's exit call.
  int run();
  // Stops the board with a status (firmware exit, or a fatal board error).
  [[noreturn]] void halt_cpu_thread(int status);
  void request_exit(int status);
  bool exit_requested(int* status) const;
  // Where the firmware's exit call ends: by default the calling processor blocks and
  // `run` returns. Tests that call the firmware directly may install a handler that
  // records the status and returns to the caller.
  std::function<void(int)> exit_hook;

 private:
  void map_ram();
  void load_initrd();
  void unmap_ram();

  Settings settings_;
  Clock clock_;
  Bus bus_;
  Tlb tlb_;
  CacheLog cache_log_;
  std::unique_ptr<CodeState> code_;  // outlives the processors
  std::unique_ptr<Cpu> cpus_[2];
  std::unique_ptr<Firmware> firmware_;
  std::vector<Uart*> uarts_;
  std::vector<std::unique_ptr<Device>> devices_;
  int ram_fd_ = -1;
  std::uint32_t ram_bytes_ = 0;
  std::mutex window_lock_;
  std::set<std::uint32_t> window_pages_;  // mapped window pages, put back with the board
  std::uint32_t fitted_bytes_ = 0;
  struct ExitState;
  std::unique_ptr<ExitState> exit_;
};

// Builds every device model of this board on the bus (sim/dev/).
void install_devices(Board& board);

}  // namespace sim

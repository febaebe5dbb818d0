// krevo-box: the simulated set-top box. Boots the kernel on the simulated BCM7584 board
// with UART 0 joined to this terminal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/board.h"
#include "sim/uart.h"

namespace {

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [options] [NAME=VALUE ...]\n"
               "  NAME=VALUE        set a boot-loader environment variable (DRAM0_SIZE, BOOT_FLAGS,\n"
               "                    CFE_BOARDNAME, ETH0_HWADDR, ...)\n"
               "  --mem MB          RAM size (same as DRAM0_SIZE=MB; at most 1024)\n"
               "  --ram-fitted MB   RAM actually fitted (less than the window: it repeats across it)\n"
               "  --wktmr-start S   the wake-up timer's count at power-on (the wall clock's seconds)\n"
               "  --boot-flags TEXT the boot loader's command-line flags (BOOT_FLAGS)\n"
               "  --initrd FILE     load FILE as the initial RAM disk (at physical 0x03000000;\n"
               "                    rd_start= and rd_size= are added to BOOT_FLAGS)\n"
               "  --virtual-clock   board time moves only with the simulated work\n"
               "  --cpu-mhz N       processor clock (Count runs at half of it)\n"
               "  --no-firmware     enter the kernel without a resident firmware\n"
               "  --chip-family V   the chip family and product registers (default 0x75840000)\n"
               "  --chip-options V  the chip option bits (bit 19: no SATA, bit 26: no USB)\n"
               "  --quiet-board     do not report unmodelled registers\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  sim::Settings s = sim::Settings::defaults();
  bool quiet = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(argv[0]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mem") s.env["DRAM0_SIZE"] = next();
    else if (a == "--ram-fitted") s.ram_fitted_mb = std::stoul(next(), nullptr, 0);
    else if (a == "--wktmr-start") s.wktmr_start = static_cast<std::uint32_t>(std::stoul(next(), nullptr, 0));
    else if (a == "--boot-flags") s.env["BOOT_FLAGS"] = next();
    else if (a == "--initrd") s.initrd = next();
    else if (a == "--virtual-clock") s.clock = sim::Clock::Mode::Virtual;
    else if (a == "--cpu-mhz") s.cpu_mhz = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 0));
    else if (a == "--no-firmware") s.firmware_present = false;
    else if (a == "--chip-family") s.chip_family = s.chip_product = static_cast<std::uint32_t>(std::stoul(next(), nullptr, 0));
    else if (a == "--chip-options") s.chip_options = static_cast<std::uint32_t>(std::stoul(next(), nullptr, 0));
    else if (a == "--quiet-board") quiet = true;
    else if (a == "-h" || a == "--help") { usage(argv[0]); return 0; }
    else if (a.find('=') != std::string::npos && a[0] != '-') s.set(a);
    else { usage(argv[0]); return 2; }
  }
  if (s.cpu_mhz < 2) s.cpu_mhz = 2;

  sim::Board board(s);
  board.bus().set_quiet(quiet);
  board.uart(0).set_sink([](const char* d, std::size_t n) {
    std::fwrite(d, 1, n, stdout);
    std::fflush(stdout);
  });
  std::thread([&board] {
    char buf[256];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return;
      board.uart(0).receive(buf, static_cast<std::size_t>(n));
    }
  }).detach();
  int status = board.run();
  std::fflush(stdout);
  std::_Exit(status);
}

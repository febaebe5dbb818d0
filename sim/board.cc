// The board: host address reservation, RAM as one memory file, settings, power-on.
#include "sim/board.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cpu/interp.h"
#include "sim/firmware.h"
#include "sim/host_area.h"

namespace sim {

namespace {

Board* g_board = nullptr;

// The kernel's half of the host address space is taken before anything else can land
// in it: the simulated RAM and the kernel's mapped windows go there.
__attribute__((constructor(101))) void reserve_kernel_space() {
  void* want = reinterpret_cast<void*>(kReservedBase);
  void* got = mmap(want, kReservedEnd - kReservedBase, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) {
    std::fprintf(stderr, "board: cannot reserve 0x%08x-0x%08x for the kernel: %s\n",
                 kReservedBase, kReservedEnd, std::strerror(errno));
    std::_Exit(125);
  }
  // The board's host area (sim/host_area.h) is ordinary memory from the start; the
  // lowest page of every host stack slot stays a guard.
  void* area = mmap(reinterpret_cast<void*>(kHostAreaBase), kHostAreaEnd - kHostAreaBase,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                    -1, 0);
  if (area == MAP_FAILED) {
    std::perror("board: mapping the host area");
    std::_Exit(125);
  }
  for (unsigned i = 0; i < kHostStackSlots; i++)
    mprotect(reinterpret_cast<void*>(kHostStackBase + i * kHostStackBytes), 4096, PROT_NONE);
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.env = {
      {"DRAM0_SIZE", "1024"},
      {"DRAM1_SIZE", "0"},
      {"CFE_BOARDNAME", "BCM97584SFF"},
      {"BOOT_FLAGS", "console=ttyS0,115200"},
      {"ETH0_HWADDR", "00:10:18:75:84:01"},
      {"ETH0_MDIO_MODE", "1"},
      {"ETH0_PHY", "INT"},
      {"ETH0_PHYADDR", "1"},
      {"ETH0_SPEED", "100"},
      {"KREVO_FFS_STARTAD", "0"},
      {"KREVO_FFS_SIZE", "0"},
      {"KREVO_PART_STARTAD", "0"},
      {"KREVO_PART_SIZE", "0"},
      {"OCAP_PART_STARTAD", "0"},
      {"OCAP_PART_SIZE", "0"},
      {"FLASH_SIZE", "512"},
      {"FLASH_TYPE", "NAND"},
  };
  return s;
}

bool Settings::set(const std::string& item) {
  auto eq = item.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  env[item.substr(0, eq)] = item.substr(eq + 1);
  return true;
}

unsigned Settings::dram_mb() const {
  auto it = env.find("DRAM0_SIZE");
  unsigned mb = 1024;
  if (it != env.end()) mb = static_cast<unsigned>(std::strtoul(it->second.c_str(), nullptr, 0));
  if (mb < 4) mb = 4;
  if (mb > 1024) mb = 1024;  // 256 MB low memory + 768 MB upper memory
  if (ram_fitted_mb > mb) mb = ram_fitted_mb > 1024 ? 1024 : ram_fitted_mb;
  return mb;
}

unsigned Settings::fitted_mb() const {
  unsigned window = dram_mb();
  if (ram_fitted_mb == 0 || ram_fitted_mb > window) return window;
  return ram_fitted_mb < 4 ? 4 : ram_fitted_mb;
}

struct Board::ExitState {
  mutable std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
};

Board* Board::instance() { return g_board; }

Board::Board(Settings settings)
    : settings_(std::move(settings)), clock_(settings_.clock), code_(make_code_state()), exit_(new ExitState) {
  if (g_board) {
    std::fprintf(stderr, "board: only one board per process\n");
    std::abort();
  }
  g_board = this;
  map_ram();
  load_initrd();
  for (unsigned i = 0; i < 2; i++) cpus_[i] = std::make_unique<Cpu>(*this, i, tlb_);
  firmware_ = std::make_unique<Firmware>(*this);
  install_devices(*this);
}

Board::~Board() {
  if (current_cpu() && &current_cpu()->board == this) set_current_cpu(nullptr);
  // A started thread 1 runs on its own host thread: stop it before its memory goes.
  cpus_[1]->stop_thread();
  for (std::uint32_t page : std::set<std::uint32_t>(window_pages_)) unmap_window(page);
  unmap_ram();
  g_board = nullptr;
}

void Board::map_ram() {
  ram_bytes_ = settings_.dram_mb() << 20;
  fitted_bytes_ = settings_.fitted_mb() << 20;
  ram_fd_ = memfd_create("krevo-ram", 0);
  if (ram_fd_ < 0 || ftruncate(ram_fd_, fitted_bytes_) != 0) {
    std::perror("board: memory file");
    std::abort();
  }
  // A window range is mapped in pieces that each end where the fitted RAM starts over.
  auto map_at = [&](std::uint32_t phys, std::uint32_t len) {
    while (len) {
      std::uint64_t off = ram_file_offset(phys);
      std::uint32_t piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(len, fitted_bytes_ - off));
      void* want = reinterpret_cast<void*>(phys + kKsegBase);
      void* got = mmap(want, piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_fd_,
                       static_cast<off_t>(off));
      if (got != want) {
        std::perror("board: mapping RAM");
        std::abort();
      }
      phys += piece;
      len -= piece;
    }
  };
  std::uint32_t low = ram_bytes_ < kLowRamEnd ? ram_bytes_ : kLowRamEnd;
  map_at(0, low);
  if (ram_bytes_ > kLowRamEnd) map_at(kUpperRamBase, ram_bytes_ - kLowRamEnd);
}

void Board::load_initrd() {
  if (settings_.initrd.empty()) return;
  std::FILE* f = std::fopen(settings_.initrd.c_str(), "rb");
  if (!f) {
    std::perror(("board: initial RAM disk " + settings_.initrd).c_str());
    std::abort();
  }
  std::uint32_t limit = std::min<std::uint32_t>(ram_bytes_, kLowRamEnd);
  auto* at = static_cast<unsigned char*>(ram_ptr(kInitrdBase));
  std::size_t n = 0;
  if (at) {
    std::size_t room = limit > kInitrdBase ? limit - kInitrdBase : 0;
    n = std::fread(at, 1, room, f);
    if (n == room && std::fgetc(f) != EOF) at = nullptr;
  }
  std::fclose(f);
  if (!at) {
    std::fprintf(stderr, "board: the initial RAM disk does not fit below %u MB\n", limit >> 20);
    std::abort();
  }
  char flags[64];
  std::snprintf(flags, sizeof flags, "rd_start=0x%08x rd_size=%zu", kInitrdBase + kKsegBase, n);
  std::string& boot = settings_.env["BOOT_FLAGS"];
  boot += boot.empty() ? flags : std::string(" ") + flags;
}

void Board::unmap_ram() {
  // Put the reservation back in place of the RAM; the rest of the kernel's half (the host
  // area among it) stays as it is.
  auto reserve = [](std::uint32_t phys, std::uint32_t len) {
    mmap(reinterpret_cast<void*>(phys + kKsegBase), len, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  };
  std::uint32_t low = ram_bytes_ < kLowRamEnd ? ram_bytes_ : kLowRamEnd;
  reserve(0, low);
  if (ram_bytes_ > kLowRamEnd) reserve(kUpperRamBase, ram_bytes_ - kLowRamEnd);
  if (ram_fd_ >= 0) close(ram_fd_);
  ram_fd_ = -1;
}

namespace {

bool window_page(std::uint32_t vaddr) {
  return !(vaddr & 0xFFFu) && vaddr >= kWindowBase && vaddr < kWindowEnd;
}

}  // namespace

bool Board::map_window(std::uint32_t vaddr, std::uint32_t phys) {
  if (!window_page(vaddr)) return false;
  std::lock_guard<std::mutex> g(window_lock_);
  void* want = reinterpret_cast<void*>(static_cast<std::uintptr_t>(vaddr));
  void* got;
  if (!(phys & 0xFFFu) && is_ram(phys, 0x1000))
    got = mmap(want, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_fd_,
               static_cast<off_t>(ram_file_offset(phys)));
  else
    got = mmap(want, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
               -1, 0);
  if (got != want) {
    std::perror("board: mapping a window page");
    std::abort();
  }
  window_pages_.insert(vaddr);
  return true;
}

bool Board::unmap_window(std::uint32_t vaddr) {
  if (!window_page(vaddr)) return false;
  std::lock_guard<std::mutex> g(window_lock_);
  // The page goes back to the reservation it came from.
  mmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(vaddr)), 0x1000, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  window_pages_.erase(vaddr);
  return true;
}

bool Board::is_ram(std::uint32_t phys, std::uint32_t len) const {
  std::uint64_t end = static_cast<std::uint64_t>(phys) + len;
  std::uint32_t low = ram_bytes_ < kLowRamEnd ? ram_bytes_ : kLowRamEnd;
  if (end <= low) return true;
  if (phys >= kUpperRamBase && ram_bytes_ > kLowRamEnd &&
      end <= static_cast<std::uint64_t>(kUpperRamBase) + (ram_bytes_ - kLowRamEnd))
    return true;
  return false;
}

void* Board::ram_ptr(std::uint32_t phys) const {
  if (!is_ram(phys)) return nullptr;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(phys) + kKsegBase);
}

std::uint64_t Board::ram_file_offset(std::uint32_t phys) const {
  std::uint64_t dram = phys < kLowRamEnd ? phys : phys - kUpperRamBase + kLowRamEnd;
  return dram % fitted_bytes_;
}

void Board::request_exit(int status) {
  std::lock_guard<std::mutex> g(exit_->m);
  if (!exit_->done) {
    exit_->done = true;
    exit_->status = status;
  }
  exit_->cv.notify_all();
}

bool Board::exit_requested(int* status) const {
  std::lock_guard<std::mutex> g(exit_->m);
  if (exit_->done && status) *status = exit_->status;
  return exit_->done;
}

void Board::halt_cpu_thread(int status) {
  request_exit(status);
  // The processor stops here for good (its host thread parks and can be joined); `run`
  // collects the status.
  if (Cpu* c = current_cpu()) c->interp().park();
  HostThread::park();
}

int Board::run() {
  // CPU 0 runs the firmware and then the kernel on a host stack of the board's.
  HostThread cpu0;
  cpu0.start([this] {
    set_current_cpu(&cpu(0));
    firmware_->power_on();
  });
  cpu0.detach();
  std::unique_lock<std::mutex> g(exit_->m);
  exit_->cv.wait(g, [&] { return exit_->done; });
  return exit_->status;
}

}  // namespace sim

// Stand-in for the boot firmware (CFE): starts CPU 0, enters the kernel with the four
// argument words and answers the call-block interface while the kernel starts.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

class Board;

// The firmware call block: every field a 64-bit little-endian word.
struct alignas(8) CfeBlock {
  std::uint64_t fcode;
  std::int64_t status;
  std::uint64_t handle;
  std::uint64_t flags;
  std::uint64_t psize;
  std::uint64_t param[10];
};
static_assert(sizeof(CfeBlock) == 0x78);

namespace cfe {
constexpr std::uint32_t kSeal = 0x43464531;  // "CFE1"
constexpr std::uint32_t kHandle = 0x0000cfe0;
enum Code : std::uint64_t {
  FW_GETINFO = 0, FW_RESTART = 1, FW_BOOT = 2, FW_CPUCTL = 3, FW_GETTIME = 4, FW_MEMENUM = 5,
  FW_FLUSHCACHE = 6, DEV_GETHANDLE = 9, DEV_ENUM = 10, DEV_OPEN = 11, DEV_INPSTAT = 12,
  DEV_READ = 13, DEV_WRITE = 14, DEV_IOCTL = 15, DEV_CLOSE = 16, DEV_GETINFO = 17,
  ENV_ENUM = 20, ENV_GET = 22, ENV_SET = 23,
};
constexpr std::int64_t OK = 0, ERR = -1, ERR_INV_COMMAND = -2, ERR_ENVNOTFOUND = -6,
                       ERR_INV_PARAM = -9, ERR_DEVNOTFOUND = -11;
constexpr std::uint64_t kConsoleHandle = 1;
}  // namespace cfe

class Firmware {
 public:
  explicit Firmware(Board& board) : board_(board) {}

  // Runs on CPU 0's host thread: processor reset state, then the kernel's entry stub.
  [[noreturn]] void power_on();

  // The entry point handed to the kernel (a native routine of the board).
  static std::uint32_t entry_address();
  // Serves one call block; the result is also left in the block's status.
  std::int64_t dispatch(std::uint32_t handle, CfeBlock* blk);

  // The four words the kernel is entered with.
  void entry_words(std::uint32_t out[4]) const;

  unsigned calls() const { return calls_; }

 private:
  Board& board_;
  unsigned calls_ = 0;
};

}  // namespace sim

// The boot firmware stand-in. Reset state, entry into the kernel, and the call-block
// requests the kernel makes while it starts: get-environment, get-console-handle,
// write and exit. Every other request answers an error.
#include <cstring>

#include "asm/hosted.h"
#include "sim/board.h"
#include "sim/firmware.h"
#include "sim/uart.h"

extern "C" void kernel_entry(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3);
extern "C" char __executable_start[];
extern "C" char _end[];

namespace sim {

namespace {

// The dispatcher the kernel calls through the entry point: (handle, block address).
extern "C" int krevo_board_cfe_entry(std::uint32_t handle, std::uint32_t block) {
  Board* b = Board::instance();
  return static_cast<int>(
      b->firmware().dispatch(handle, reinterpret_cast<CfeBlock*>(static_cast<std::uintptr_t>(block))));
}

// Kernel addresses arrive sign-extended to 64 bits; the board's are the low 32.
template <typename T>
T* addr(std::uint64_t a) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(a)));
}

}  // namespace

std::uint32_t Firmware::entry_address() {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&krevo_board_cfe_entry));
}

void Firmware::entry_words(std::uint32_t out[4]) const {
  out[0] = cfe::kHandle;
  out[1] = 0;
  out[2] = entry_address();
  out[3] = board_.settings().firmware_present ? cfe::kSeal : 0;
}

void Firmware::power_on() {
  std::uint32_t w[4];
  entry_words(w);
  // The firmware leaves the processor in kernel mode with interrupts off and the
  // exception vectors at their boot location.
  Cpu& c = board_.cpu(0);
  c.cp0[C0_STATUS][0] = st::BEV | st::CU0;
  kernel_entry(w[0], w[1], w[2], w[3]);
  // The entry stub never returns; if it does, the board stops.
  board_.halt_cpu_thread(0x7f);
}

std::int64_t Firmware::dispatch(std::uint32_t handle, CfeBlock* blk) {
  calls_++;
  std::int64_t status = cfe::ERR_INV_COMMAND;
  if (handle != cfe::kHandle) {
    status = cfe::ERR_INV_PARAM;
  } else {
    switch (blk->fcode) {
      case cfe::ENV_GET: {
        const char* name = addr<const char>(blk->param[1]);
        std::size_t nlen = static_cast<std::size_t>(blk->param[2]);
        char* buf = addr<char>(blk->param[3]);
        std::size_t blen = static_cast<std::size_t>(blk->param[4]);
        auto& env = board_.settings().env;
        auto it = env.find(std::string(name, nlen));
        if (it == env.end()) {
          status = cfe::ERR_ENVNOTFOUND;
        } else if (blen == 0) {
          status = cfe::ERR_INV_PARAM;
        } else {
          std::size_t n = std::min(it->second.size(), blen - 1);
          std::memcpy(buf, it->second.data(), n);
          buf[n] = 0;
          status = cfe::OK;
        }
        break;
      }
      case cfe::DEV_GETHANDLE:
        if (blk->flags == 0) {
          blk->handle = cfe::kConsoleHandle;
          status = cfe::OK;
        } else {
          status = cfe::ERR_DEVNOTFOUND;
        }
        break;
      case cfe::DEV_WRITE:
        if (blk->handle == cfe::kConsoleHandle) {
          const char* buf = addr<const char>(blk->param[1]);
          std::size_t len = static_cast<std::size_t>(blk->param[2]);
          board_.uart(0).emit(buf, len);
          blk->param[3] = len;
          status = cfe::OK;
        } else {
          status = cfe::ERR_INV_PARAM;
        }
        break;
      case cfe::FW_RESTART: {
        int code = static_cast<int>(blk->param[0]);
        blk->status = cfe::OK;
        if (board_.exit_hook) {
          board_.exit_hook(code);
          return cfe::OK;
        }
        board_.halt_cpu_thread(code);
      }
      default:
        status = cfe::ERR_INV_COMMAND;
        break;
    }
  }
  blk->status = status;
  return status;
}

}  // namespace sim

extern "C" std::uint32_t hw_image_size() {
  return static_cast<std::uint32_t>(_end - __executable_start);
}

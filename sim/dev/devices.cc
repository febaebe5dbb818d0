// The BCM7584's register blocks as the board models them.
#include <memory>

#include "sim/board.h"
#include "sim/uart.h"

namespace sim {

namespace {
constexpr std::uint32_t kUartBase[3] = {0x10406800, 0x10406840, 0x10406880};
constexpr unsigned kUartClockHz = 81000000;
}  // namespace

void install_devices(Board& board) {
  for (unsigned i = 0; i < 3; i++) {
    auto u = std::make_unique<Uart>("uart" + std::to_string(i), kUartClockHz);
    board.bus().map(kUartBase[i], 0x40, u.get());
    board.add_uart(u.get());
    board.own(std::move(u));
  }
}

}  // namespace sim

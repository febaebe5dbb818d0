// The BCM7584's interrupt controllers.
//
// Level-1 controller (`Intc`): 96 level sources, numbered 1-96 (word w, bit b is source
// 32w + b + 1). Two identical register blocks, one per hardware thread, each with its own
// mask; a source is pending for a thread when it is asserted and unmasked in that
// thread's block. Thread 0's block drives IP2 of thread 0, thread 1's block IP3 of
// thread 1. Block layout (32-bit registers):
//   0x00-0x08  status, words 0-2 (1 = source asserted), read-only
//   0x0C-0x14  mask status, words 0-2 (1 = masked), read-only
//   0x18-0x20  mask set, words 0-2: writing 1s masks (reads give the mask status)
//   0x24-0x2C  mask clear, words 0-2: writing 1s unmasks (reads give the mask status)
// Every source starts masked in both blocks.
//
// Level-2 controllers (`L2Intc`): up to 32 latched sources feeding one level-1 source.
// A rising input sets its status bit, which stays set until cleared by software. Each
// side (the always-on block has a CPU side and a PCI side) has six registers:
//   0x00 status (read), 0x04 set (write 1s to set status bits), 0x08 clear (write 1s to
//   clear), 0x0C mask status (1 = masked), 0x10 mask set, 0x14 mask clear.
// Write-only registers read as the status (0x04, 0x08) or mask status (0x10, 0x14).
// The side's output is high while any status bit is set and unmasked; all sources start
// masked.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/bus.h"

namespace sim {

class Board;
class Bus;

constexpr std::uint32_t kL1Base = 0x10411400;        // thread 0's block
constexpr std::uint32_t kL1ThreadStride = 0x200;     // thread 1's block at 0x10411600
constexpr std::uint32_t kL1Window = 0x400;           // both blocks and the space between
constexpr std::uint32_t kHifL2Base = 0x10411000;     // host-interface level-2 block
constexpr std::uint32_t kPmL2Base = 0x10408440;      // always-on (PM) level-2, CPU side
constexpr std::uint32_t kL2SideSize = 0x18;          // PCI side follows at +0x18

// Level-1 source numbers used by the board's models.
constexpr unsigned kIrqHifL2 = 31;                   // host-interface level-2 output
constexpr unsigned kIrqPmL2 = 51;                    // always-on block (PM level-2)
constexpr unsigned kIrqUart[3] = {62, 63, 64};
// Bits of the always-on level-2 block.
constexpr unsigned kPmL2WakeTimerBit = 3;
// Bits of the host-interface level-2 block.
constexpr unsigned kHifL2NandReadyBit = 24;

// An interrupt output of a device model: called with the new level.
using IrqLine = std::function<void(bool)>;

class Intc : public Device {
 public:
  static constexpr unsigned kSources = 96;
  static constexpr unsigned kWords = 3;

  Intc(Board& board, Bus& bus, std::uint32_t base);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Drives source n (1-96) to a level. Numbers outside 1-96 are reported once and
  // otherwise ignored.
  void set_source(unsigned n, bool level);
  // The input of source n as a device's interrupt output.
  IrqLine line(unsigned n);

  bool source(unsigned n);
  std::uint32_t status_word(unsigned w);
  std::uint32_t mask_word(unsigned thread, unsigned w);
  // Whether thread t's output line is raised.
  bool output(unsigned thread);
  // The processor line (2-6) that thread t's block drives on thread t.
  static constexpr unsigned kOutputIp[2] = {2, 3};

 private:
  void update_locked();
  Board& board_;
  Bus& bus_;
  std::uint32_t base_;
  std::mutex m_;
  std::uint32_t status_[kWords] = {};
  std::uint32_t mask_[2][kWords];
  bool out_[2] = {false, false};
  bool bad_source_logged_ = false;
};

class L2Intc : public Device {
 public:
  // `sides` register sets of six words each, one after the other.
  L2Intc(std::string name, Bus& bus, std::uint32_t base, unsigned sides);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Where side s's output goes (a level-1 source, or nothing).
  void set_output(unsigned side, IrqLine out);
  // Drives input bit b (0-31): a rising level latches the bit on every side.
  void set_input(unsigned bit, bool level);
  IrqLine input(unsigned bit);

  std::uint32_t status(unsigned side);
  std::uint32_t mask(unsigned side);

 private:
  struct Side {
    std::uint32_t status = 0;
    std::uint32_t mask = 0xFFFFFFFFu;
    bool out = false;
    IrqLine line;
  };
  void update_locked(Side& s);
  Bus& bus_;
  std::uint32_t base_;
  std::mutex m_;
  std::vector<Side> sides_;
  std::uint32_t inputs_ = 0;
};

}  // namespace sim

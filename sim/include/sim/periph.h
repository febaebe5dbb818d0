// Register blocks the platform code programs but whose function the board does not
// model: the always-on pin multiplexing, the power (clock-generator) block, the USB
// and SATA control blocks and the external bus interface's chip selects.
//
// `RegStore` is a block of 32-bit registers that read back what was written, each
// starting at a reset value; registers set read-only keep their value. Every write is
// appended to an ordered log (address and the register's value after the write), so a
// test can compare a programming sequence with the one the hardware expects.
//
// `SataBlock` is a RegStore over the SATA core (0x10180000-0x10190FFF) whose PHY
// registers (0x10180304, 0x1018030C, 0x10180310) are kept per PHY block, the block
// being the value last written to the block-select register 0x1018033C.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.h"

namespace sim {

constexpr std::uint32_t kAonPinmuxBase = 0x10408500, kAonPinmuxSize = 0x20;
constexpr std::uint32_t kPowerBase = 0x10420000, kPowerSize = 0x1000;
constexpr std::uint32_t kUsbBase = 0x10480000, kUsbSize = 0x220;
constexpr std::uint32_t kUsbCtrl = 0x10480200;  // control registers 0x10480200-0x10480210
constexpr std::uint32_t kSataBase = 0x10180000, kSataSize = 0x11000;
constexpr std::uint32_t kEbiBase = 0x10410C00, kEbiSize = 0x124;  // to 0x10410D23
constexpr std::uint32_t kNandCsBase = 0x10412814, kNandCsSize = 4;

class RegStore : public Device {
 public:
  RegStore(std::string name, std::uint32_t base, std::uint32_t size);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // The register at physical address `phys`: set (its reset value, or a test's), read.
  void set(std::uint32_t phys, std::uint32_t value, bool read_only = false);
  std::uint32_t get(std::uint32_t phys);

  struct Write {
    std::uint32_t addr, value;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> log();
  void clear_log();

 protected:
  // A register's storage (the lock held).
  virtual std::uint32_t& slot(std::uint32_t reg);
  std::uint32_t base_, size_;
  std::mutex m_;
  std::map<std::uint32_t, std::uint32_t> regs_;

 private:
  std::set<std::uint32_t> read_only_;
  std::vector<Write> log_;
};

class SataBlock : public RegStore {
 public:
  static constexpr std::uint32_t kBlockSelect = 0x1018033C;
  SataBlock();
  // A PHY register (0x10180304, 0x1018030C or 0x10180310) of a PHY block.
  std::uint32_t phy(std::uint32_t block, std::uint32_t phys);

 protected:
  std::uint32_t& slot(std::uint32_t reg) override;

 private:
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> phy_;
};

}  // namespace sim

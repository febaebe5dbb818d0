// The chip's control registers: identification, options, pin multiplexing and reset
// (`ChipCtrl`), and the BMIPS4380 core register block (`BmipsCore`).
//
// ChipCtrl, 32-bit registers from kChipCtrlBase:
//   0x000 chip family identifier, 0x004 product identifier: BCM7584 revision A0
//         (0x75840000), read-only
//   0x030 chip option bits: a board setting (0: SATA and USB present), read-only
//   0x100-0x17F pin multiplexing: plain storage (the board has no pins to route)
//   0x304 reset-source enable, 0x308 software master reset: writing bit 0 of the
//         master reset while bit 0 of the enable is set resets the chip, which ends the
//         run (the board's reset hook)
// Any other register of the block behaves as an unmodelled one.
//
// BmipsCore, at kBmipsCoreBase (board.h), the base that CP0 register 22 select 6 names:
//   0x00000 bit 8 (read-ahead cache invalidate) reads back as 0, and writing it is
//         recorded in the board's cache log; other bits are stored
//   0x00004-0x00020, 0x20000-0x2001C: stored
//   0x30000, 0x38000: reset-vector relocation of thread 0 and thread 1, stored. Bits
//         31-20 give the address a thread starts at when it comes out of reset (the
//         boot ROM's 0xBFC00000 while the register is 0); the low bits are the core's
//         flags, kept as written. A relocated thread's boot vectors (BEV set) are at
//         that address + 0x200 up, and its normal vectors (BEV clear) 0x400 above its
//         KSEG0 view (the KSEG1 form of a first start only makes the reset entry run
//         uncached), clear of the reset entry and the BEV interrupt entry below; a
//         thread that was never relocated takes its normal vectors at EBase.
// The rest of the block's 256 KB behaves as unmodelled registers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "sim/bus.h"

namespace sim {

constexpr std::uint32_t kChipCtrlBase = 0x10404000;
constexpr std::uint32_t kChipCtrlSize = 0x400;
constexpr std::uint32_t kChipFamilyBcm7584A0 = 0x75840000;
// krevo-box ends with this status when the kernel resets the chip.
constexpr int kChipResetExitStatus = 100;

class ChipCtrl : public Device {
 public:
  ChipCtrl(Bus& bus, std::uint32_t base);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // What a chip reset does (set up by the board); called with no lock held.
  void set_reset_hook(std::function<void()> hook);
  // Another chip for tests of the identification path.
  void set_ids(std::uint32_t family, std::uint32_t product);
  void set_options(std::uint32_t options);
  std::uint32_t pinmux(unsigned index);

 private:
  Bus& bus_;
  std::uint32_t base_;
  std::mutex m_;
  std::function<void()> reset_hook_;
  std::uint32_t family_ = kChipFamilyBcm7584A0;
  std::uint32_t product_ = kChipFamilyBcm7584A0;
  std::uint32_t options_ = 0;
  std::uint32_t pinmux_[32] = {};
  std::uint32_t reset_enable_ = 0, master_reset_ = 0;
};

class BmipsCore : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x40000;
  static constexpr std::uint32_t kRelocation[2] = {0x30000, 0x38000};

  BmipsCore(Bus& bus, std::uint32_t base);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  std::uint32_t relocation(unsigned thread) const;
  // Where the thread starts when it leaves reset.
  std::uint32_t reset_vector(unsigned thread) const;
  // The base of the thread's normal exception vectors, 0 while it is not relocated.
  std::uint32_t exception_base(unsigned thread) const;
  std::uint32_t reg(std::uint32_t offset);

 private:
  static bool modelled(std::uint32_t offset);
  Bus& bus_;
  std::uint32_t base_;
  std::mutex m_;
  std::map<std::uint32_t, std::uint32_t> regs_;
  // The relocation registers again, for the processors' exception entry, which reads
  // them without the lock.
  std::atomic<std::uint32_t> relocation_[2] = {};
};

}  // namespace sim

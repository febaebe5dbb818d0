// A 16550-compatible UART with its registers 4 bytes apart, as on the BCM7584's UPG
// block. The transmitter is joined to an output sink (the terminal or a test's pipe);
// received bytes come from an input source.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "sim/bus.h"

namespace sim {

class Uart : public Device {
 public:
  Uart(std::string name, unsigned clock_hz);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Where transmitted bytes go; default: discarded.
  void set_sink(std::function<void(const char*, std::size_t)> sink);
  // Transmits bytes as the line would, bypassing the registers (the firmware's console
  // writes use this).
  void emit(const char* data, std::size_t len);
  // Bytes arriving on the line.
  void receive(const char* data, std::size_t len);
  // Interrupt output: called with the new level whenever it changes.
  void set_irq(std::function<void(bool)> irq) { irq_ = std::move(irq); }

  unsigned divisor() const { return dll_ | (dlm_ << 8); }
  unsigned baud() const { return divisor() ? clock_hz_ / (16 * divisor()) : 0; }
  std::uint8_t lcr() const { return lcr_; }

 private:
  void update_irq();
  std::recursive_mutex m_;
  unsigned clock_hz_;
  std::function<void(const char*, std::size_t)> sink_;
  std::function<void(bool)> irq_;
  std::deque<std::uint8_t> rx_;
  std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0, fcr_ = 0;
  bool thre_pending_ = false;
  bool irq_level_ = false;
};

}  // namespace sim

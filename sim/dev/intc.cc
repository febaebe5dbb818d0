// The level-1 interrupt controller of both hardware threads and the level-2 blocks.
#include "sim/intc.h"

#include <cstdio>

#include "sim/board.h"
#include "sim/cpu.h"

namespace sim {

namespace {
enum : std::uint32_t { L1_STATUS = 0x00, L1_MASK_STATUS = 0x0C, L1_MASK_SET = 0x18,
                       L1_MASK_CLEAR = 0x24, L1_BLOCK_END = 0x30 };
enum : std::uint32_t { L2_STATUS = 0x00, L2_SET = 0x04, L2_CLEAR = 0x08, L2_MASK_STATUS = 0x0C,
                       L2_MASK_SET = 0x10, L2_MASK_CLEAR = 0x14 };
}  // namespace

Intc::Intc(Board& board, Bus& bus, std::uint32_t base)
    : Device("l1-intc"), board_(board), bus_(bus), base_(base) {
  for (auto& t : mask_)
    for (auto& w : t) w = 0xFFFFFFFFu;
}

void Intc::update_locked() {
  for (unsigned t = 0; t < 2; t++) {
    bool level = false;
    for (unsigned w = 0; w < kWords; w++) level |= (status_[w] & ~mask_[t][w]) != 0;
    if (level != out_[t]) {
      out_[t] = level;
      board_.cpu(t).set_line(kOutputIp[t], level);
    }
  }
}

void Intc::set_source(unsigned n, bool level) {
  std::lock_guard<std::mutex> g(m_);
  if (n < 1 || n > kSources) {
    if (!bad_source_logged_)
      std::fprintf(stderr, "board: interrupt source %u does not exist on the level-1 controller\n", n);
    bad_source_logged_ = true;
    return;
  }
  std::uint32_t bit = 1u << ((n - 1) % 32);
  std::uint32_t& w = status_[(n - 1) / 32];
  w = level ? (w | bit) : (w & ~bit);
  update_locked();
}

IrqLine Intc::line(unsigned n) {
  return [this, n](bool level) { set_source(n, level); };
}

bool Intc::source(unsigned n) {
  std::lock_guard<std::mutex> g(m_);
  if (n < 1 || n > kSources) return false;
  return (status_[(n - 1) / 32] >> ((n - 1) % 32)) & 1;
}

std::uint32_t Intc::status_word(unsigned w) {
  std::lock_guard<std::mutex> g(m_);
  return w < kWords ? status_[w] : 0;
}

std::uint32_t Intc::mask_word(unsigned thread, unsigned w) {
  std::lock_guard<std::mutex> g(m_);
  return thread < 2 && w < kWords ? mask_[thread][w] : 0;
}

bool Intc::output(unsigned thread) {
  std::lock_guard<std::mutex> g(m_);
  return thread < 2 && out_[thread];
}

std::uint32_t Intc::read(std::uint32_t offset, unsigned width) {
  unsigned t = offset / kL1ThreadStride;
  std::uint32_t reg = offset % kL1ThreadStride;
  if (t > 1 || reg >= L1_BLOCK_END) return bus_.unmodelled_read(base_ + offset, width);
  unsigned w = (reg / 4) % kWords;
  std::lock_guard<std::mutex> g(m_);
  std::uint32_t v = reg < L1_MASK_STATUS ? status_[w] : mask_[t][w];
  return lanes_read(v, offset, width);
}

void Intc::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  unsigned t = offset / kL1ThreadStride;
  std::uint32_t reg = offset % kL1ThreadStride;
  if (t > 1 || reg >= L1_BLOCK_END) return bus_.unmodelled_write(base_ + offset, width, value);
  unsigned w = (reg / 4) % kWords;
  std::uint32_t bits = lanes_bits(offset, width, value);
  std::lock_guard<std::mutex> g(m_);
  if (reg >= L1_MASK_CLEAR)
    mask_[t][w] &= ~bits;
  else if (reg >= L1_MASK_SET)
    mask_[t][w] |= bits;
  else
    return;  // status and mask status are read-only
  update_locked();
}

L2Intc::L2Intc(std::string name, Bus& bus, std::uint32_t base, unsigned sides)
    : Device(std::move(name)), bus_(bus), base_(base), sides_(sides) {}

void L2Intc::update_locked(Side& s) {
  bool level = (s.status & ~s.mask) != 0;
  if (level != s.out) {
    s.out = level;
    if (s.line) s.line(level);
  }
}

void L2Intc::set_output(unsigned side, IrqLine out) {
  std::lock_guard<std::mutex> g(m_);
  if (side >= sides_.size()) return;
  sides_[side].line = std::move(out);
  sides_[side].out = false;
  update_locked(sides_[side]);
}

void L2Intc::set_input(unsigned bit, bool level) {
  if (bit >= 32) return;
  std::lock_guard<std::mutex> g(m_);
  std::uint32_t b = 1u << bit;
  bool rising = level && !(inputs_ & b);
  inputs_ = level ? (inputs_ | b) : (inputs_ & ~b);
  if (!rising) return;
  for (Side& s : sides_) {
    s.status |= b;
    update_locked(s);
  }
}

IrqLine L2Intc::input(unsigned bit) {
  return [this, bit](bool level) { set_input(bit, level); };
}

std::uint32_t L2Intc::status(unsigned side) {
  std::lock_guard<std::mutex> g(m_);
  return side < sides_.size() ? sides_[side].status : 0;
}

std::uint32_t L2Intc::mask(unsigned side) {
  std::lock_guard<std::mutex> g(m_);
  return side < sides_.size() ? sides_[side].mask : 0;
}

std::uint32_t L2Intc::read(std::uint32_t offset, unsigned width) {
  unsigned side = offset / kL2SideSize;
  if (side >= sides_.size()) return bus_.unmodelled_read(base_ + offset, width);
  std::uint32_t reg = (offset % kL2SideSize) & ~3u;
  std::lock_guard<std::mutex> g(m_);
  const Side& s = sides_[side];
  std::uint32_t v = reg < L2_MASK_STATUS ? s.status : s.mask;
  return lanes_read(v, offset, width);
}

void L2Intc::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  unsigned side = offset / kL2SideSize;
  if (side >= sides_.size()) return bus_.unmodelled_write(base_ + offset, width, value);
  std::uint32_t reg = (offset % kL2SideSize) & ~3u;
  std::uint32_t bits = lanes_bits(offset, width, value);
  std::lock_guard<std::mutex> g(m_);
  Side& s = sides_[side];
  switch (reg) {
    case L2_SET: s.status |= bits; break;
    case L2_CLEAR: s.status &= ~bits; break;
    case L2_MASK_SET: s.mask |= bits; break;
    case L2_MASK_CLEAR: s.mask &= ~bits; break;
    default: return;  // status and mask status are read-only
  }
  update_locked(s);
}

}  // namespace sim

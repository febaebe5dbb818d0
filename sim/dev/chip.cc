// Chip identification, options, pin multiplexing and reset; the BMIPS core registers.
#include "sim/chip.h"

#include "sim/board.h"

namespace sim {

namespace {
enum : std::uint32_t { CHIP_FAMILY = 0x000, CHIP_PRODUCT = 0x004, CHIP_OPTIONS = 0x030,
                       PINMUX_FIRST = 0x100, PINMUX_END = 0x180, RESET_ENABLE = 0x304,
                       MASTER_RESET = 0x308 };
constexpr std::uint32_t kReadAheadInvalidate = 1u << 8;
}  // namespace

ChipCtrl::ChipCtrl(Bus& bus, std::uint32_t base) : Device("sun-top-ctrl"), bus_(bus), base_(base) {}

void ChipCtrl::set_reset_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(m_);
  reset_hook_ = std::move(hook);
}

void ChipCtrl::set_ids(std::uint32_t family, std::uint32_t product) {
  std::lock_guard<std::mutex> g(m_);
  family_ = family;
  product_ = product;
}

void ChipCtrl::set_options(std::uint32_t options) {
  std::lock_guard<std::mutex> g(m_);
  options_ = options;
}

std::uint32_t ChipCtrl::pinmux(unsigned index) {
  std::lock_guard<std::mutex> g(m_);
  return index < 32 ? pinmux_[index] : 0;
}

std::uint32_t ChipCtrl::read(std::uint32_t offset, unsigned width) {
  std::uint32_t reg = offset & ~3u;
  std::lock_guard<std::mutex> g(m_);
  std::uint32_t v;
  if (reg == CHIP_FAMILY) v = family_;
  else if (reg == CHIP_PRODUCT) v = product_;
  else if (reg == CHIP_OPTIONS) v = options_;
  else if (reg >= PINMUX_FIRST && reg < PINMUX_END) v = pinmux_[(reg - PINMUX_FIRST) / 4];
  else if (reg == RESET_ENABLE) v = reset_enable_;
  else if (reg == MASTER_RESET) v = master_reset_;
  else return bus_.unmodelled_read(base_ + offset, width);
  return lanes_read(v, offset, width);
}

void ChipCtrl::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  std::uint32_t reg = offset & ~3u;
  std::function<void()> reset;
  {
    std::lock_guard<std::mutex> g(m_);
    if (reg == CHIP_FAMILY || reg == CHIP_PRODUCT || reg == CHIP_OPTIONS) {
      return;  // read-only
    } else if (reg >= PINMUX_FIRST && reg < PINMUX_END) {
      std::uint32_t& w = pinmux_[(reg - PINMUX_FIRST) / 4];
      w = lanes_merge(w, offset, width, value);
      return;
    } else if (reg == RESET_ENABLE) {
      reset_enable_ = lanes_merge(reset_enable_, offset, width, value);
      return;
    } else if (reg == MASTER_RESET) {
      master_reset_ = lanes_merge(master_reset_, offset, width, value);
      if ((master_reset_ & 1) && (reset_enable_ & 1)) reset = reset_hook_;
    } else {
      return bus_.unmodelled_write(base_ + offset, width, value);
    }
  }
  if (reset) reset();
}

BmipsCore::BmipsCore(Bus& bus, std::uint32_t base) : Device("bmips-core"), bus_(bus), base_(base) {}

bool BmipsCore::modelled(std::uint32_t reg) {
  return reg <= 0x20 || (reg >= 0x20000 && reg <= 0x2001C) || reg == kRelocation[0] ||
         reg == kRelocation[1];
}

std::uint32_t BmipsCore::reg(std::uint32_t offset) {
  std::lock_guard<std::mutex> g(m_);
  auto it = regs_.find(offset & ~3u);
  return it == regs_.end() ? 0 : it->second;
}

std::uint32_t BmipsCore::relocation(unsigned thread) const {
  return thread < 2 ? relocation_[thread].load(std::memory_order_acquire) : 0;
}

std::uint32_t BmipsCore::reset_vector(unsigned thread) const {
  std::uint32_t v = relocation(thread);
  return v ? (v & 0xFFF00000u) : 0xBFC00000u;
}

std::uint32_t BmipsCore::exception_base(unsigned thread) const {
  return relocation(thread) ? ((reset_vector(thread) & 0x1FFFFFFFu) | 0x80000000u) + 0x400u : 0;
}

std::uint32_t BmipsCore::read(std::uint32_t offset, unsigned width) {
  std::uint32_t r = offset & ~3u;
  if (!modelled(r)) return bus_.unmodelled_read(base_ + offset, width);
  return lanes_read(reg(r), offset, width);
}

void BmipsCore::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  std::uint32_t r = offset & ~3u;
  if (!modelled(r)) return bus_.unmodelled_write(base_ + offset, width, value);
  std::lock_guard<std::mutex> g(m_);
  std::uint32_t& w = regs_[r];
  w = lanes_merge(w, offset, width, value);
  for (unsigned t = 0; t < 2; t++)
    if (r == kRelocation[t]) relocation_[t].store(w, std::memory_order_release);
  if (r == 0 && (w & kReadAheadInvalidate)) {  // the invalidate happens at once
    w &= ~kReadAheadInvalidate;
    if (Cpu* c = current_cpu()) c->board.cache_log().record(c->id, CacheLog::kReadAhead, 0);
  }
}

}  // namespace sim

// Register storage blocks: the always-on pin multiplexing, power, USB, SATA and EBI.
#include "sim/periph.h"

namespace sim {

RegStore::RegStore(std::string name, std::uint32_t base, std::uint32_t size)
    : Device(std::move(name)), base_(base), size_(size) {}

std::uint32_t& RegStore::slot(std::uint32_t reg) { return regs_[reg]; }

std::uint32_t RegStore::read(std::uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> g(m_);
  return lanes_read(slot(base_ + (offset & ~3u)), offset, width);
}

void RegStore::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  std::uint32_t reg = base_ + (offset & ~3u);
  std::lock_guard<std::mutex> g(m_);
  if (read_only_.count(reg)) return;
  std::uint32_t& w = slot(reg);
  w = lanes_merge(w, offset, width, value);
  log_.push_back({reg, w});
}

void RegStore::set(std::uint32_t phys, std::uint32_t value, bool read_only) {
  std::lock_guard<std::mutex> g(m_);
  regs_[phys & ~3u] = value;
  if (read_only) read_only_.insert(phys & ~3u);
}

std::uint32_t RegStore::get(std::uint32_t phys) {
  std::lock_guard<std::mutex> g(m_);
  return slot(phys & ~3u);
}

std::vector<RegStore::Write> RegStore::log() {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

void RegStore::clear_log() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}

SataBlock::SataBlock() : RegStore("sata", kSataBase, kSataSize) {}

std::uint32_t& SataBlock::slot(std::uint32_t reg) {
  if (reg == 0x10180304 || reg == 0x1018030C || reg == 0x10180310)
    return phy_[{regs_[kBlockSelect], reg}];
  return regs_[reg];
}

std::uint32_t SataBlock::phy(std::uint32_t block, std::uint32_t phys) {
  std::lock_guard<std::mutex> g(m_);
  return phy_[{block, phys}];
}

}  // namespace sim

#include "sim/bus.h"

#include <cstdio>

namespace sim {

void Bus::map(std::uint32_t base, std::uint32_t size, Device* dev) {
  windows_[base] = Window{size, dev};
}

Device* Bus::find(std::uint32_t phys, std::uint32_t* offset) {
  auto it = windows_.upper_bound(phys);
  if (it == windows_.begin()) return nullptr;
  --it;
  if (phys - it->first >= it->second.size) return nullptr;
  *offset = phys - it->first;
  return it->second.dev;
}

Device* Bus::device_at(std::uint32_t phys) {
  std::uint32_t off;
  return find(phys, &off);
}

std::uint32_t Bus::read(std::uint32_t phys, unsigned width) {
  std::uint32_t off;
  if (Device* d = find(phys, &off)) return d->read(off, width);
  return unmodelled_read(phys, width);
}

void Bus::write(std::uint32_t phys, unsigned width, std::uint32_t value) {
  std::uint32_t off;
  if (Device* d = find(phys, &off)) return d->write(off, width, value);
  unmodelled_write(phys, width, value);
}

std::uint32_t Bus::unmodelled_read(std::uint32_t phys, unsigned width) {
  std::lock_guard<std::mutex> g(store_lock_);
  if (logged_.insert(phys).second && !quiet_)
    std::fprintf(stderr, "board: unmodelled register 0x%08x read\n", phys);
  auto it = store_.find(phys);
  std::uint32_t v = it == store_.end() ? 0 : it->second;
  return v & lane_mask(width);
}

void Bus::unmodelled_write(std::uint32_t phys, unsigned width, std::uint32_t value) {
  std::lock_guard<std::mutex> g(store_lock_);
  if (logged_.insert(phys).second && !quiet_)
    std::fprintf(stderr, "board: unmodelled register 0x%08x written\n", phys);
  store_[phys] = value & lane_mask(width);
}

}  // namespace sim

// The SoC register bus: physical 0x10000000-0x1FFFFFFF routed to device models.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace sim {

class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  virtual ~Device() = default;
  // `offset` is relative to the base the device was mapped at; width is 1, 2 or 4.
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Register blocks are made of 32-bit registers. A narrower access reaches the byte
// lanes of the word it falls in (little-endian): these give the lanes' value on a read,
// the whole word after a merging write, and the written bits alone for registers where
// a write acts on the bits set in it (write-one-to-set or -clear).
inline std::uint32_t lane_mask(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}
inline std::uint32_t lanes_read(std::uint32_t word, std::uint32_t offset, unsigned width) {
  return (word >> (8 * (offset & 3))) & lane_mask(width);
}
inline std::uint32_t lanes_bits(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return (value & lane_mask(width)) << (8 * (offset & 3));
}
inline std::uint32_t lanes_merge(std::uint32_t old, std::uint32_t offset, unsigned width,
                                 std::uint32_t value) {
  std::uint32_t m = lane_mask(width) << (8 * (offset & 3));
  return (old & ~m) | (lanes_bits(offset, width, value) & m);
}

class Bus {
 public:
  void map(std::uint32_t base, std::uint32_t size, Device* dev);
  std::uint32_t read(std::uint32_t phys, unsigned width);
  void write(std::uint32_t phys, unsigned width, std::uint32_t value);

  // The device mapped at a physical address, or null.
  Device* device_at(std::uint32_t phys);

  // Addresses that no model claims keep what was written last and are logged once.
  // A model that covers a whole block but not every register in it passes the others
  // here, so they behave (and are reported) the same way.
  std::uint32_t unmodelled_read(std::uint32_t phys, unsigned width);
  void unmodelled_write(std::uint32_t phys, unsigned width, std::uint32_t value);
  const std::set<std::uint32_t>& unmodelled_seen() const { return logged_; }
  void set_quiet(bool q) { quiet_ = q; }

 private:
  struct Window { std::uint32_t size; Device* dev; };
  Device* find(std::uint32_t phys, std::uint32_t* offset);
  std::map<std::uint32_t, Window> windows_;
  std::mutex store_lock_;
  std::map<std::uint32_t, std::uint32_t> store_;
  std::set<std::uint32_t> logged_;
  bool quiet_ = false;
};

}  // namespace sim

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

class Bus {
 public:
  void map(std::uint32_t base, std::uint32_t size, Device* dev);
  std::uint32_t read(std::uint32_t phys, unsigned width);
  void write(std::uint32_t phys, unsigned width, std::uint32_t value);

  // Addresses that no model claims keep what was written last and are logged once.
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

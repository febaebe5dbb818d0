// The board's record of cache maintenance. The hosted caches hold no data, so what the
// kernel asks of them is only visible here: every CACHE instruction (interpreted, or
// native through hw_cache) with its line address, operation and processor, and every
// read-ahead cache invalidation (bit 8 written to word 0 of the core register block).
// Recording is off until a test starts it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

struct CacheOp {
  unsigned cpu;
  unsigned op;         // the CACHE instruction's operation field, or kReadAhead
  std::uint32_t addr;  // the address the instruction named (0 for a read-ahead invalidation)
  bool operator==(const CacheOp&) const = default;
};

class CacheLog {
 public:
  static constexpr unsigned kReadAhead = 0x100;

  // Starts recording afresh (what was recorded before is dropped).
  void start();
  void stop() { on_.store(false, std::memory_order_relaxed); }
  // What was recorded since start, in order; recording goes on.
  std::vector<CacheOp> take();
  void record(unsigned cpu, unsigned op, std::uint32_t addr);

 private:
  std::atomic<bool> on_{false};
  std::mutex m_;
  std::vector<CacheOp> ops_;
};

// The cache log of the board that is up.
CacheLog& cache_log();

}  // namespace sim

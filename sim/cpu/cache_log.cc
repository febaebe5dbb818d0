// The board's record of cache maintenance (sim/cache_log.h).
#include "sim/cache_log.h"

#include "sim/board.h"

namespace sim {

void CacheLog::start() {
  std::lock_guard<std::mutex> g(m_);
  ops_.clear();
  on_.store(true, std::memory_order_relaxed);
}

std::vector<CacheOp> CacheLog::take() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<CacheOp> out;
  out.swap(ops_);
  return out;
}

void CacheLog::record(unsigned cpu, unsigned op, std::uint32_t addr) {
  if (!on_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(m_);
  ops_.push_back({cpu, op, addr});
}

CacheLog& cache_log() { return Board::instance()->cache_log(); }

}  // namespace sim

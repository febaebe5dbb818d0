// A board whose boot processor has probed its caches and installed the maintenance hooks,
// and what the processor recorded of the cache operations asked of it.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "sim/cache_log.h"
#include "host_errno_off.h"
#include "asm/bootinfo.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "krevo_test.h"

namespace sim {
inline void PrintTo(const CacheOp& o, std::ostream* os) {
  *os << "{cpu " << o.cpu << " op 0x" << std::hex << o.op << " at 0x" << o.addr << std::dec << "}";
}
}  // namespace sim

namespace cachetest {

using Ops = std::vector<sim::CacheOp>;

// In kernel context on CPU 0: the processor probe and the cache set-up start-up does.
inline void init_caches() {
  krevo::cpu_probe();
  krevo::cpu_cache_init();
}

// Runs fn in kernel context on CPU 0 and returns the cache operations it made.
template <typename F>
Ops logged(krevo_test::KernelEnv& env, F fn) {
  env.board().cache_log().start();
  fn();
  Ops ops = env.board().cache_log().take();
  env.board().cache_log().stop();
  return ops;
}

// How many operations of each kind.
inline std::map<unsigned, unsigned> count(const Ops& ops) {
  std::map<unsigned, unsigned> n;
  for (const sim::CacheOp& o : ops) n[o.op]++;
  return n;
}

// The operations one op makes over each line of [start, end) on CPU 0.
inline Ops lines(unsigned op, std::uint32_t start, std::uint32_t end, unsigned cpu = 0) {
  Ops ops;
  for (std::uint32_t a = start & ~63u; a < end; a += 64) ops.push_back({cpu, op, a});
  return ops;
}

constexpr unsigned kReadAhead = sim::CacheLog::kReadAhead;

}  // namespace cachetest

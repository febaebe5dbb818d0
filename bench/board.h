// What the kernel benchmarks share: the test environment's small board with 1 GB of RAM,
// and one bench state per program, made on first use and never torn down.
#pragma once
#include "krevo_test.h"

namespace bench_support {

inline sim::Settings large_board() {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.env["DRAM0_SIZE"] = "1024";
  return s;
}

template <typename B>
B& instance() {
  static B* b = new B();
  return *b;
}

}  // namespace bench_support

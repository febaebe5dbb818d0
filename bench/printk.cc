// printk of a short line into the log ring (no console registered: the line is stored and
// the console loop finds nothing to print) against the host's snprintf of the same line
// into a buffer.
//
// Kernel code runs in kernel context on the board's CPU 0; the whole measuring loop runs
// there. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "krevo_test.h"

#include <krevo/printk.h>

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

void BM_printk(benchmark::State& state) {
  env().run([&] {
    int i = 0;
    for (auto _ : state) {
      int n = krevo::printk(KERN_INFO "eth0: link up, %d Mbps, full duplex\n", i++ & 1023);
      benchmark::DoNotOptimize(n);
    }
  });
}

void BM_host_snprintf(benchmark::State& state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof(buf), "\0016eth0: link up, %d Mbps, full duplex\n", i++ & 1023);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_printk)->Name("printk/short_line");
BENCHMARK(BM_host_snprintf)->Name("host/snprintf");

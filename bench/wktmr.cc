// One reading of the wake-up timer (wktmr_read: the seconds and prescaler-value pair,
// two register reads through the bus, retried when torn) against one read of the
// processor's Count register, the cheapest time source a kernel path has.
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include "krevo_test.h"

#include "asm/mipsregs.h"
#include "asm/time.h"

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

void BM_WktmrRead(benchmark::State& state) {
  env().run([&] {
    for (auto _ : state) {
      krevo::wktmr_time t;
      krevo::wktmr_read(&t);
      benchmark::DoNotOptimize(t);
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CountRead(benchmark::State& state) {
  env().run([&] {
    for (auto _ : state) benchmark::DoNotOptimize(krevo::read_c0_count());
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_WktmrRead);
BENCHMARK(BM_CountRead);

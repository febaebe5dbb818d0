// The monotonic clock's readers against the host's clock_gettime(CLOCK_MONOTONIC):
// ktime_get under the timekeeper's sequence count and the latched ktime_get_mono_fast_ns,
// both reading the board's 27 MHz wake-up timer (two register reads through the bus),
// as timekeeping does once booting has switched to "wktmr".
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <ctime>

#include "krevo_test.h"

#include <krevo/clocksource.h>
#include <krevo/timekeeping.h>
#include "asm/time.h"

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = [] {
    auto* k = new krevo_test::KernelEnv();
    k->run([] {
      krevo::timekeeping_init();
      (void)krevo::init_jiffies_clocksource();
      (void)krevo::__clocksource_register_scale(&krevo::clocksource_wktmr, 1, krevo::WKTMR_FREQ);
      (void)krevo::clocksource_done_booting();
    });
    return k;
  }();
  return *e;
}

void BM_KtimeGet(benchmark::State& state) {
  env().run([&] {
    for (auto _ : state) benchmark::DoNotOptimize(krevo::ktime_get());
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_KtimeGetMonoFastNs(benchmark::State& state) {
  env().run([&] {
    for (auto _ : state) benchmark::DoNotOptimize(krevo::ktime_get_mono_fast_ns());
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_HostClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_KtimeGet);
BENCHMARK(BM_KtimeGetMonoFastNs);
BENCHMARK(BM_HostClockGettimeMonotonic);

}  // namespace

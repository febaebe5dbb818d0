// High-resolution timers against std::multimap, from 10 to 1,000,000 queued timers: one
// re-arm (hrtimer_try_to_cancel plus hrtimer_start to a new expiry, against erase plus
// insert) with N timers queued, and expiry (N timers queued already due, then run out by
// the queue's run, against popping the map's front), per timer.
//
// Kernel code runs in kernel context on the board's CPU 0, timer records in kernel
// memory. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "krevo_test.h"
#include "host_clocks_off.h"

#include <krevo/gfp.h>
#include <krevo/hrtimer.h>
#include <krevo/timekeeping.h>
#include "asm/irqflags.h"
#include "asm/page.h"

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = [] {
    auto* k = new krevo_test::KernelEnv();
    k->run([] {
      krevo::hrtimers_init();
      krevo::timekeeping_init();
    });
    return k;
  }();
  return *e;
}

krevo::hrtimer_restart done(krevo::hrtimer*) { return krevo::HRTIMER_NORESTART; }

void set_rates(benchmark::State& state, size_t ops_per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops_per_iteration));
  state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Timer records in kernel memory (4 MB page blocks), kept for the run.
namespace pool {
std::vector<krevo::hrtimer*> recs;
void ensure(size_t n) {
  constexpr size_t kPer = (krevo::PAGE_SIZE << 10) / sizeof(krevo::hrtimer);
  while (recs.size() < n) {
    krevo::hrtimer* b = nullptr;
    env().run([&] { b = reinterpret_cast<krevo::hrtimer*>(krevo::__get_free_pages(krevo::GFP_KERNEL, 10)); });
    if (!b) std::abort();
    for (size_t i = 0; i < kPer; i++) recs.push_back(b + i);
  }
}
void init(size_t n) {
  for (size_t i = 0; i < n; i++) {
    krevo::hrtimer_init(recs[i], krevo::CLOCK_MONOTONIC, krevo::HRTIMER_MODE_ABS);
    recs[i]->function = done;
  }
}
}  // namespace pool

namespace {

constexpr krevo::ktime_t kFar = krevo::ktime_t{1} << 50;  // never due during the run

void BM_Hrtimer_ReArm(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  pool::ensure(n);
  std::mt19937_64 rng(1);
  std::vector<krevo::ktime_t> exp(4096);
  for (auto& e : exp) e = kFar + static_cast<krevo::ktime_t>(rng() % 1000000000000ull);
  env().run([&] {
    pool::init(n);
    for (size_t i = 0; i < n; i++) krevo::hrtimer_start(pool::recs[i], exp[i % exp.size()], krevo::HRTIMER_MODE_ABS);
    size_t i = 0, d = 0;
    for (auto _ : state) {
      krevo::hrtimer* t = pool::recs[i];
      (void)krevo::hrtimer_try_to_cancel(t);
      krevo::hrtimer_start(t, exp[d], krevo::HRTIMER_MODE_ABS);
      if (++i == n) i = 0;
      if (++d == exp.size()) d = 0;
    }
    for (size_t k = 0; k < n; k++) (void)krevo::hrtimer_try_to_cancel(pool::recs[k]);
  });
  set_rates(state, 2);
}

void BM_Multimap_ReArm(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::vector<std::int64_t> exp(4096);
  for (auto& e : exp) e = kFar + static_cast<std::int64_t>(rng() % 1000000000000ull);
  std::multimap<std::int64_t, size_t> map;
  std::vector<std::multimap<std::int64_t, size_t>::iterator> its(n);
  for (size_t i = 0; i < n; i++) its[i] = map.emplace(exp[i % exp.size()], i);
  size_t i = 0, d = 0;
  for (auto _ : state) {
    map.erase(its[i]);
    its[i] = map.emplace(exp[d], i);
    if (++i == n) i = 0;
    if (++d == exp.size()) d = 0;
  }
  set_rates(state, 2);
}

void BM_Hrtimer_Expiry(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  pool::ensure(n);
  std::mt19937_64 rng(2);
  std::vector<krevo::ktime_t> off(n);
  for (auto& o : off) o = static_cast<krevo::ktime_t>(rng() % 1000000);
  env().run([&] {
    pool::init(n);
    for (auto _ : state) {
      // Due already: the next run of the queues takes every one, earliest first.
      krevo::ktime_t now = krevo::ktime_get();
      for (size_t i = 0; i < n; i++) krevo::hrtimer_start(pool::recs[i], now - off[i] - 1, krevo::HRTIMER_MODE_ABS);
      local_irq_disable();
      krevo::hrtimer_run_queues();
      local_irq_enable();
    }
  });
  set_rates(state, n);
}

void BM_Multimap_Expiry(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(2);
  std::vector<std::int64_t> off(n);
  for (auto& o : off) o = static_cast<std::int64_t>(rng() % 1000000);
  std::int64_t now = 1000000000;
  for (auto _ : state) {
    std::multimap<std::int64_t, size_t> map;
    for (size_t i = 0; i < n; i++) map.emplace(now - off[i] - 1, i);
    while (!map.empty() && map.begin()->first < now) {
      benchmark::DoNotOptimize(map.begin()->second);
      map.erase(map.begin());
    }
    now += 1000;
  }
  set_rates(state, n);
}

}  // namespace

BENCHMARK(BM_Hrtimer_ReArm)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Multimap_ReArm)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Hrtimer_Expiry)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Multimap_Expiry)->RangeMultiplier(10)->Range(10, 1000000);

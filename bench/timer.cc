// The timer wheel against std::multimap, from 10 to 1,000,000 pending timers: one
// re-arm (del_timer plus mod_timer to a new expiry, against erase plus insert) with N
// timers pending, and expiry (N timers armed within 1,000 jiffies, then run out jiffy by
// jiffy, against popping the map's front up to each jiffy), per timer. Also raising and
// running a soft interrupt at interrupt exit against a direct call of its handler.
//
// Kernel code runs in kernel context on the board's CPU 0, timer records in kernel
// memory. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "krevo_test.h"

#include <krevo/gfp.h>
#include <krevo/hardirq.h>
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/timer.h>
#include "asm/irqflags.h"
#include "asm/page.h"

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = [] {
    auto* k = new krevo_test::KernelEnv();
    k->run([] {
      krevo::softirq_init();
      krevo::init_timers();
    });
    return k;
  }();
  return *e;
}

void nop(unsigned long) {}

void set_rates(benchmark::State& state, size_t ops_per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops_per_iteration));
  state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One tick's timer work through the interrupt path's accounting.
void tick() {
  krevo::irq_enter();
  krevo::jiffies_64 = krevo::jiffies_64 + 1;
  krevo::run_local_timers();
  krevo::irq_exit();
  local_irq_disable();
}

}  // namespace

// Timer records in kernel memory (4 MB page blocks), kept for the run.
namespace pool {
std::vector<krevo::timer_list*> blocks;
std::vector<krevo::timer_list*> recs;
void ensure(size_t n) {
  constexpr size_t kPer = (krevo::PAGE_SIZE << 10) / sizeof(krevo::timer_list);
  while (recs.size() < n) {
    krevo::timer_list* b = nullptr;
    env().run([&] { b = reinterpret_cast<krevo::timer_list*>(krevo::__get_free_pages(krevo::GFP_KERNEL, 10)); });
    if (!b) std::abort();
    blocks.push_back(b);
    for (size_t i = 0; i < kPer; i++) recs.push_back(b + i);
  }
}
}  // namespace pool

namespace {

void BM_Wheel_ReArm(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  pool::ensure(n);
  std::mt19937 rng(1);
  std::vector<unsigned long> deltas(4096);
  for (auto& d : deltas) d = 1 + rng() % 1000000;
  env().run([&] {
    unsigned long now = krevo::jiffies;
    for (size_t i = 0; i < n; i++) {
      krevo::setup_timer(pool::recs[i], nop, 0);
      (void)krevo::mod_timer(pool::recs[i], now + deltas[i % deltas.size()]);
    }
    size_t i = 0, d = 0;
    for (auto _ : state) {
      krevo::timer_list* t = pool::recs[i];
      (void)krevo::del_timer(t);
      (void)krevo::mod_timer(t, now + deltas[d]);
      if (++i == n) i = 0;
      if (++d == deltas.size()) d = 0;
    }
    for (size_t k = 0; k < n; k++) (void)krevo::del_timer(pool::recs[k]);
  });
  set_rates(state, 2);
}

void BM_Multimap_ReArm(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::mt19937 rng(1);
  std::vector<unsigned long> deltas(4096);
  for (auto& d : deltas) d = 1 + rng() % 1000000;
  std::multimap<unsigned long, size_t> map;
  std::vector<std::multimap<unsigned long, size_t>::iterator> its(n);
  for (size_t i = 0; i < n; i++) its[i] = map.emplace(deltas[i % deltas.size()], i);
  size_t i = 0, d = 0;
  for (auto _ : state) {
    map.erase(its[i]);
    its[i] = map.emplace(deltas[d], i);
    if (++i == n) i = 0;
    if (++d == deltas.size()) d = 0;
  }
  set_rates(state, 2);
}

void BM_Wheel_Expiry(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  pool::ensure(n);
  std::mt19937 rng(2);
  std::vector<unsigned long> deltas(n);
  for (auto& d : deltas) d = rng() % 1000;
  env().run([&] {
    for (auto _ : state) {
      unsigned long now = krevo::jiffies;
      for (size_t i = 0; i < n; i++) {
        krevo::setup_timer(pool::recs[i], nop, 0);
        (void)krevo::mod_timer(pool::recs[i], now + deltas[i]);
      }
      for (int j = 0; j < 1009; j++) tick();
    }
  });
  set_rates(state, n);
}

void BM_Multimap_Expiry(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::mt19937 rng(2);
  std::vector<unsigned long> deltas(n);
  for (auto& d : deltas) d = rng() % 1000;
  unsigned long now = 0;
  for (auto _ : state) {
    std::multimap<unsigned long, size_t> map;
    for (size_t i = 0; i < n; i++) map.emplace(now + deltas[i], i);
    for (int j = 0; j < 1009; j++) {
      now++;
      while (!map.empty() && map.begin()->first < now) {
        benchmark::DoNotOptimize(map.begin()->second);
        map.erase(map.begin());
      }
    }
  }
  set_rates(state, n);
}

int handled;
void count_softirq(krevo::softirq_action*) { handled++; }
void (*volatile direct)(krevo::softirq_action*) = count_softirq;

void BM_Softirq_RaiseAndRun(benchmark::State& state) {
  env().run([&] {
    krevo::open_softirq(krevo::IRQ_POLL_SOFTIRQ, count_softirq);
    for (auto _ : state) {
      krevo::irq_enter();
      krevo::raise_softirq(krevo::IRQ_POLL_SOFTIRQ);
      krevo::irq_exit();
      local_irq_disable();
    }
  });
  set_rates(state, 1);
}

void BM_Softirq_DirectCall(benchmark::State& state) {
  env().run([&] {
    for (auto _ : state) direct(nullptr);
  });
  set_rates(state, 1);
}

}  // namespace

BENCHMARK(BM_Wheel_ReArm)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Multimap_ReArm)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Wheel_Expiry)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Multimap_Expiry)->RangeMultiplier(10)->Range(10, 1000000);
BENCHMARK(BM_Softirq_RaiseAndRun);
BENCHMARK(BM_Softirq_DirectCall);

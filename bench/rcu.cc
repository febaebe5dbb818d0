// RCU against a host reference: the latency of synchronize_rcu with both processors up
// (CPU 1 idle) and of synchronize_rcu_expedited beside it, an SRCU read-side section
// against two host atomic increments, and the throughput of
// call_rcu (1,000 callbacks queued, then rcu_barrier), against a std::shared_mutex
// writer cycle while a host reader thread keeps taking the lock shared. Kernel code runs
// on the board's CPU 0 in a kernel thread, with the tick on both processors. Build
// without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "rcu_support.h"
#include <krevo/srcu.h>

namespace {

using namespace rcu_test;

// Runs body(state) in a kernel thread of a fresh two-processor board with RCU started.
template <typename Body>
void on_rcu_board(benchmark::State& state, Body body) {
  krevo_test::KernelEnv env{virtual_board()};
  with_rcu(env, [&] { body(state); });
}

void BM_SynchronizeRcu(benchmark::State& state) {
  on_rcu_board(state, [](benchmark::State& st) {
    for (auto _ : st) krevo::synchronize_rcu();
  });
}

void BM_SynchronizeRcuExpedited(benchmark::State& state) {
  on_rcu_board(state, [](benchmark::State& st) {
    for (auto _ : st) krevo::synchronize_rcu_expedited();
  });
}

void BM_SrcuReadSection(benchmark::State& state) {
  on_rcu_board(state, [](benchmark::State& st) {
    static krevo::srcu_struct sp;
    BUG_ON(krevo::init_srcu_struct(&sp) != 0);
    for (auto _ : st) {
      int idx = krevo::srcu_read_lock(&sp);
      krevo::srcu_read_unlock(&sp, idx);
    }
    krevo::cleanup_srcu_struct(&sp);
  });
}

void BM_TwoHostAtomicIncrements(benchmark::State& state) {
  std::atomic<long> a{0}, b{0};
  for (auto _ : state) {
    a.fetch_add(1, std::memory_order_seq_cst);
    b.fetch_add(1, std::memory_order_seq_cst);
  }
  benchmark::DoNotOptimize(a.load() + b.load());
}

constexpr int kCallbacks = 1000;
krevo::rcu_head heads[kCallbacks];
void nop_cb(krevo::rcu_head*) {}

void BM_CallRcuThenBarrier(benchmark::State& state) {
  on_rcu_board(state, [](benchmark::State& st) {
    for (auto _ : st) {
      for (krevo::rcu_head& h : heads) krevo::call_rcu(&h, nop_cb);
      krevo::rcu_barrier();
    }
    st.SetItemsProcessed(st.iterations() * kCallbacks);
  });
}

void BM_SharedMutexWriterCycle(benchmark::State& state) {
  std::shared_mutex m;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      m.lock_shared();
      m.unlock_shared();
    }
  });
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
  stop = true;
  reader.join();
}

}  // namespace

BENCHMARK(BM_SynchronizeRcu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SynchronizeRcuExpedited)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SrcuReadSection)->UseRealTime();
BENCHMARK(BM_TwoHostAtomicIncrements)->UseRealTime();
BENCHMARK(BM_CallRcuThenBarrier)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SharedMutexWriterCycle)->UseRealTime();

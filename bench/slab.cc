// The slab allocator against the host C library's malloc and free: one kmalloc/kfree
// pair of 8 to 4096 bytes (the per-CPU array fast path), one kmem_cache_alloc /
// kmem_cache_free pair, and bursts of 1000 allocations then 1000 frees (the refill and
// flush paths through the node). Every figure is the cost of one pair.
//
// Kernel code runs in kernel context on the board's CPU 0; the whole measuring loop runs
// there. Build without the sanitizers for meaningful figures.
//
// Results are kept alive with DoNotOptimize of a const value only: its read-write form on
// a pointer variable ("+m,r") lets GCC hand the asm one stack slot and read the variable
// back from another under the sanitizers' frame layout, so the pointer freed was not the
// one allocated (blocks leaked until the board ran out of memory).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "krevo_test.h"

#include <krevo/slab.h>

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

krevo::kmem_cache* bench_cache() {
  static krevo::kmem_cache* c = [] {
    krevo::kmem_cache* k = nullptr;
    env().run([&k] { k = krevo::kmem_cache_create("bench", 200, 0, 0, nullptr); });
    return k;
  }();
  return c;
}

void BM_Kmalloc_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  env().run([&] {
    for (auto _ : state) {
      void* const p = krevo::__kmalloc(size, krevo::GFP_KERNEL);
      benchmark::DoNotOptimize(p);
      krevo::kfree(p);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Kmalloc_Pair)->RangeMultiplier(2)->Range(8, 4096);

void BM_HostMalloc_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* const p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMalloc_Pair)->RangeMultiplier(2)->Range(8, 4096);

void BM_CacheAlloc_Pair(benchmark::State& state) {
  krevo::kmem_cache* c = bench_cache();
  if (!c) {
    state.SkipWithError("no cache");
    return;
  }
  env().run([&] {
    for (auto _ : state) {
      void* const p = krevo::kmem_cache_alloc(c, krevo::GFP_KERNEL);
      benchmark::DoNotOptimize(p);
      krevo::kmem_cache_free(c, p);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAlloc_Pair);

void BM_Kmalloc_Burst1000(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  env().run([&] {
    static void* held[1000];
    for (auto _ : state) {
      for (void*& p : held) p = krevo::__kmalloc(size, krevo::GFP_KERNEL);
      benchmark::DoNotOptimize(static_cast<void* const&>(held[999]));
      for (void* p : held) krevo::kfree(p);
    }
  });
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Kmalloc_Burst1000)->Arg(64)->Arg(512)->Arg(4096);

void BM_HostMalloc_Burst1000(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> held(1000);
  for (auto _ : state) {
    for (void*& p : held) p = std::malloc(size);
    benchmark::DoNotOptimize(static_cast<void* const&>(held[999]));
    for (void* p : held) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HostMalloc_Burst1000)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace

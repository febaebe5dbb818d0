// Kernel virtual areas against the host: one vmalloc/vfree pair of 1, 16 and 256 pages
// against one mmap/munmap pair of the same size (MAP_POPULATE, so that both sides back
// every page), and one __alloc_percpu/free_percpu pair of 4 to 4096 bytes against the
// host C library's aligned_alloc/free. vfree's lazy purge is part of the figure: its
// cost is spread over the frees that fill the lazy batch.
//
// Kernel code runs in kernel context on the board's CPU 0; the whole measuring loop runs
// there. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>

#include "krevo_test.h"

#include <krevo/percpu.h>
#include <krevo/vmalloc.h>

namespace {

constexpr size_t kPage = 4096;

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

void BM_Vmalloc_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) * kPage;
  env().run([&] {
    for (auto _ : state) {
      void* const p = krevo::vmalloc(size);
      benchmark::DoNotOptimize(p);
      krevo::vfree(p);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Vmalloc_Pair)->Arg(1)->Arg(16)->Arg(256);

void BM_HostMmap_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) * kPage;
  for (auto _ : state) {
    void* const p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    benchmark::DoNotOptimize(p);
    munmap(p, size);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMmap_Pair)->Arg(1)->Arg(16)->Arg(256);

void BM_AllocPercpu_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  env().run([&] {
    for (auto _ : state) {
      void* const p = krevo::__alloc_percpu(size, 4);
      benchmark::DoNotOptimize(p);
      krevo::free_percpu(p);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocPercpu_Pair)->RangeMultiplier(4)->Range(4, 4096);

void BM_HostAlignedAlloc_Pair(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* const p = std::aligned_alloc(4, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostAlignedAlloc_Pair)->RangeMultiplier(4)->Range(4, 4096);

}  // namespace

// The generated page clear and copy routines as the processor runs them (the board's
// interpreter, called from native code through hw_call_mips), per 4 KB page, against the
// host C library's memset and memcpy of 4 KB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"

#include <krevo/gfp.h>
#include <krevo/mm.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/page.h"

namespace {

using krevo_test::KernelEnv;

constexpr unsigned kPages = 256;  // per timed run of kernel code
constexpr std::size_t kPage = 4096;

void* (*volatile host_memcpy)(void*, const void*, std::size_t) = std::memcpy;
void* (*volatile host_memset)(void*, int, std::size_t) = std::memset;

template <bool Copy>
void BM_Generated(benchmark::State& state) {
  KernelEnv env;
  unsigned char* pages = nullptr;
  env.run([&] {
    krevo::cpu_probe();
    krevo::cpu_cache_init();
    pages = static_cast<unsigned char*>(krevo::page_address(krevo::alloc_pages(krevo::GFP_KERNEL, 1)));
  });
  if (!pages) {
    state.SkipWithError("no pages");
    return;
  }
  std::memset(pages + kPage, 0x5A, kPage);
  for (auto _ : state) {
    env.run([&] {
      for (unsigned i = 0; i < kPages; i++) {
        if (Copy)
          krevo::copy_page(pages, pages + kPage);
        else
          krevo::clear_page(pages);
      }
    });
  }
  if (Copy ? std::memcmp(pages, pages + kPage, kPage) != 0 : pages[kPage - 1] != 0)
    state.SkipWithError("the routine did not do its work");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPages * kPage);
  state.counters["ns_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPages,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <bool Copy>
void BM_Host(benchmark::State& state) {
  std::vector<unsigned char> buf(2 * kPage, 0x5A);
  for (auto _ : state) {
    for (unsigned i = 0; i < kPages; i++) {
      if (Copy)
        host_memcpy(buf.data(), buf.data() + kPage, kPage);
      else
        host_memset(buf.data(), 0, kPage);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPages * kPage);
  state.counters["ns_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPages,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ClearPage(benchmark::State& state) { BM_Generated<false>(state); }
void BM_CopyPage(benchmark::State& state) { BM_Generated<true>(state); }
void BM_HostMemset4K(benchmark::State& state) { BM_Host<false>(state); }
void BM_HostMemcpy4K(benchmark::State& state) { BM_Host<true>(state); }

BENCHMARK(BM_ClearPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostMemset4K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostMemcpy4K)->Unit(benchmark::kMicrosecond);

}  // namespace

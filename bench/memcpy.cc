// The kernel's memcpy, memmove and memset against the host C library's, from 1 byte to
// 1 MB (aligned and with the source one byte off).
#include <krevo/string.h>
#undef __init
#undef __initdata
#undef __exit

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMax = 1 << 20;

struct Buffers {
  std::vector<unsigned char> src = std::vector<unsigned char>(kMax + 64, 0x5A);
  std::vector<unsigned char> dst = std::vector<unsigned char>(kMax + 64, 0);
};
Buffers& bufs() {
  static Buffers b;
  return b;
}

void* (*volatile host_memcpy)(void*, const void*, size_t) = std::memcpy;
void* (*volatile host_memmove)(void*, const void*, size_t) = std::memmove;
void* (*volatile host_memset)(void*, int, size_t) = std::memset;

template <bool Kernel>
void BM_memcpy(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t off = static_cast<size_t>(state.range(1));
  auto& b = bufs();
  for (auto _ : state) {
    if (Kernel)
      krevo::memcpy(b.dst.data(), b.src.data() + off, n);
    else
      host_memcpy(b.dst.data(), b.src.data() + off, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

template <bool Kernel>
void BM_memset(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto& b = bufs();
  for (auto _ : state) {
    if (Kernel)
      krevo::memset(b.dst.data(), 0x33, n);
    else
      host_memset(b.dst.data(), 0x33, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

template <bool Kernel>
void BM_memmove_disjoint(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto& b = bufs();
  for (auto _ : state) {
    if (Kernel)
      krevo::memmove(b.dst.data(), b.src.data(), n);
    else
      host_memmove(b.dst.data(), b.src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long n = 1; n <= static_cast<long>(kMax); n *= 4)
    for (long off : {0, 1}) b->Args({n, off});
  for (long n : {3L, 31L, 100L, 4096L, 65536L}) b->Args({n, 0});
}

}  // namespace

BENCHMARK(BM_memcpy<true>)->Name("memcpy/kernel")->Apply(sizes);
BENCHMARK(BM_memcpy<false>)->Name("memcpy/host")->Apply(sizes);
BENCHMARK(BM_memset<true>)->Name("memset/kernel")->RangeMultiplier(16)->Range(1, kMax);
BENCHMARK(BM_memset<false>)->Name("memset/host")->RangeMultiplier(16)->Range(1, kMax);
BENCHMARK(BM_memmove_disjoint<true>)->Name("memmove/kernel")->RangeMultiplier(64)->Range(64, kMax);
BENCHMARK(BM_memmove_disjoint<false>)->Name("memmove/host")->RangeMultiplier(64)->Range(64, kMax);

// CRC-32, CRC-32C and the Internet checksum against the references: zlib's CRC-32 and a
// plain 16-bit ones'-complement loop.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <krevo/checksum.h>
#include <krevo/crc32.h>

namespace {

const std::vector<unsigned char>& data() {
  static std::vector<unsigned char> v = [] {
    std::vector<unsigned char> d(1 << 20);
    std::mt19937 g(1);
    for (auto& b : d) b = static_cast<unsigned char>(g());
    return d;
  }();
  return v;
}

void BM_crc32_le(benchmark::State& state) {
  size_t n = state.range(0);
  uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = krevo::crc32_le(crc, data().data() + 1, n));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_crc32_le)->Arg(64)->Arg(1500)->Arg(65536);

void BM_zlib_crc32(benchmark::State& state) {
  size_t n = state.range(0);
  uLong crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc32(crc, data().data() + 1, static_cast<uInt>(n)));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_zlib_crc32)->Arg(64)->Arg(1500)->Arg(65536);

void BM_crc32c_le(benchmark::State& state) {
  size_t n = state.range(0);
  uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = krevo::__crc32c_le(crc, data().data() + 1, n));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_crc32c_le)->Arg(64)->Arg(1500)->Arg(65536);

void BM_crc32_be(benchmark::State& state) {
  size_t n = state.range(0);
  uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = krevo::crc32_be(crc, data().data() + 1, n));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_crc32_be)->Arg(65536);

void BM_csum_partial(benchmark::State& state) {
  size_t n = state.range(0);
  uint32_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum = krevo::csum_partial(data().data() + 1, static_cast<int>(n), sum));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_csum_partial)->Arg(64)->Arg(1500)->Arg(65536);

// The textbook loop: 16-bit words into a 32-bit accumulator, folded at the end.
uint16_t reference_csum(const unsigned char* p, size_t n) {
  uint32_t s = 0;
  for (; n > 1; n -= 2, p += 2) s += p[0] | p[1] << 8;
  if (n) s += *p;
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>((s & 0xFFFF) + (s >> 16));
}

void BM_reference_csum(benchmark::State& state) {
  size_t n = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(reference_csum(data().data() + 1, n));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_reference_csum)->Arg(64)->Arg(1500)->Arg(65536);

void BM_csum_copy(benchmark::State& state) {
  size_t n = state.range(0);
  std::vector<unsigned char> dst(n + 4);
  uint32_t sum = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(sum = krevo::csum_partial_copy_nocheck(data().data() + 1, dst.data() + 2, static_cast<int>(n), sum));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_csum_copy)->Arg(1500)->Arg(65536);

}  // namespace

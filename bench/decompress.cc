// Each start-up decompressor against its reference: the host's libbz2 for bzip2,
// liblzma's LZMA-alone decoder for LZMA, and the libraries called directly for the
// gzip, XZ, lzop and LZ4 wrappers. Output goes through the flush callback, as the
// start-up unpacker uses it.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krevo_test.h"
#include <krevo/decompress/bunzip2.h>
#include <krevo/decompress/inflate.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/decompress/unxz.h>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes& file(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::ifstream f(std::string(KREVO_FIXTURES) + "/" + name, std::ios::binary);
  return cache[name] = Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t flushed;
long count_flush(void*, unsigned long n) {
  flushed += n;
  return static_cast<long>(n);
}
void no_error(const char*) {}

const char* sample(const benchmark::State& state) { return state.range(0) ? "big" : "text"; }

void run_kernel(benchmark::State& state, krevo::decompress_fn fn, const char* suffix) {
  const Bytes& in = file(std::string(sample(state)) + suffix);
  Bytes copy(in);
  krevo_test::KernelEnv env;
  for (auto _ : state) {
    flushed = 0;
    int r = 0;
    env.run([&] { r = fn(copy.data(), static_cast<long>(copy.size()), nullptr, count_flush, nullptr, nullptr, no_error); });
    if (r != 0) state.SkipWithError("decompression failed");
  }
  state.SetBytesProcessed(state.iterations() * flushed);
}

void BM_bunzip2(benchmark::State& s) { run_kernel(s, krevo::bunzip2, ".bz2"); }
void BM_unlzma(benchmark::State& s) { run_kernel(s, krevo::unlzma, ".lzma"); }
void BM_gunzip(benchmark::State& s) { run_kernel(s, krevo::gunzip, ".gz"); }
void BM_unxz(benchmark::State& s) { run_kernel(s, krevo::unxz, ".xz"); }
void BM_unlzo(benchmark::State& s) { run_kernel(s, krevo::unlzo, ".lzo"); }
void BM_unlz4(benchmark::State& s) { run_kernel(s, krevo::unlz4, ".lz4"); }

// References, decoding into blocks of the same sizes as the wrappers' flush buffers.
void BM_ref_libbz2(benchmark::State& state) {
  Bytes in = file(std::string(sample(state)) + ".bz2");
  std::vector<char> out(4096);
  size_t total = 0;
  for (auto _ : state) {
    bz_stream s{};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = reinterpret_cast<char*>(in.data());
    s.avail_in = static_cast<unsigned>(in.size());
    int r;
    total = 0;
    do {
      s.next_out = out.data();
      s.avail_out = static_cast<unsigned>(out.size());
      r = BZ2_bzDecompress(&s);
      total += out.size() - s.avail_out;
    } while (r == BZ_OK);
    BZ2_bzDecompressEnd(&s);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void lzma_ref(benchmark::State& state, const char* suffix, bool alone) {
  Bytes in = file(std::string(sample(state)) + suffix);
  std::vector<uint8_t> out(1 << 16);
  size_t total = 0;
  for (auto _ : state) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret init = alone ? lzma_alone_decoder(&s, UINT64_MAX) : lzma_stream_decoder(&s, UINT64_MAX, 0);
    if (init != LZMA_OK) state.SkipWithError("decoder set-up failed");
    s.next_in = in.data();
    s.avail_in = in.size();
    lzma_ret r;
    total = 0;
    do {
      s.next_out = out.data();
      s.avail_out = out.size();
      r = lzma_code(&s, LZMA_FINISH);
      total += out.size() - s.avail_out;
    } while (r == LZMA_OK);
    lzma_end(&s);
  }
  state.SetBytesProcessed(state.iterations() * total);
}
void BM_ref_lzma_alone(benchmark::State& s) { lzma_ref(s, ".lzma", true); }
void BM_ref_lzma_xz(benchmark::State& s) { lzma_ref(s, ".xz", false); }

void BM_ref_zlib(benchmark::State& state) {
  Bytes in = file(std::string(sample(state)) + ".gz");
  std::vector<unsigned char> out(32 << 10);
  size_t total = 0;
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, 16 + MAX_WBITS);
    s.next_in = in.data();
    s.avail_in = static_cast<uInt>(in.size());
    int r;
    total = 0;
    do {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      r = inflate(&s, Z_NO_FLUSH);
      total += out.size() - s.avail_out;
    } while (r == Z_OK);
    inflateEnd(&s);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

// lzop blocks and legacy LZ4 chunks decoded directly, with the containers walked here.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void BM_ref_lzo(benchmark::State& state) {
  const Bytes& in = file(std::string(sample(state)) + ".lzo");
  // Header length of the fixtures: fixed fields and the name (see the wrapper).
  size_t pos = 9 + 7 + 1 + 4 + 8 + 4;
  pos += 1 + in[pos] + 4;
  std::vector<unsigned char> out(256 << 10);
  lzo_init();
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (size_t p = pos;;) {
      uint32_t dst = be32(&in[p]);
      if (!dst) break;
      uint32_t src = be32(&in[p + 4]);
      lzo_uint n = dst;
      if (src == dst) std::memcpy(out.data(), &in[p + 12], dst);
      else lzo1x_decompress_safe(&in[p + 12], src, out.data(), &n, nullptr);
      total += n;
      p += 12 + src;
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_ref_lz4(benchmark::State& state) {
  const Bytes& in = file(std::string(sample(state)) + ".lz4");
  std::vector<char> out(8 << 20);
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (size_t p = 4; p + 4 <= in.size();) {
      uint32_t n = le32(&in[p]);
      p += 4;
      int got = LZ4_decompress_safe(reinterpret_cast<const char*>(&in[p]), out.data(), static_cast<int>(n),
                                    static_cast<int>(out.size()));
      total += got;
      p += n;
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
}

#define SAMPLES ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_bunzip2) SAMPLES;
BENCHMARK(BM_ref_libbz2) SAMPLES;
BENCHMARK(BM_unlzma) SAMPLES;
BENCHMARK(BM_ref_lzma_alone) SAMPLES;
BENCHMARK(BM_gunzip) SAMPLES;
BENCHMARK(BM_ref_zlib) SAMPLES;
BENCHMARK(BM_unxz) SAMPLES;
BENCHMARK(BM_ref_lzma_xz) SAMPLES;
BENCHMARK(BM_unlzo) SAMPLES;
BENCHMARK(BM_ref_lzo) SAMPLES;
BENCHMARK(BM_unlz4) SAMPLES;
BENCHMARK(BM_ref_lz4) SAMPLES;

}  // namespace

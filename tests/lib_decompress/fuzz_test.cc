// Damaged input: every decompressor, fed many randomly damaged copies of real streams
// (deterministic seeds), returns a result without reading or writing out of bounds. The
// inputs sit in kernel memory at their exact sizes between poisoned guards and the
// decoders' large buffers have poisoned guard pages, so the sanitizers catch any stray
// access.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "harness.h"
#include <krevo/decompress/bunzip2.h>
#include <krevo/decompress/inflate.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/decompress/unxz.h>

namespace lib_decompress {
namespace {

Bytes damage(const Bytes& in, std::mt19937& g) {
  Bytes d(in);
  auto pick = [&](size_t n) { return static_cast<size_t>(g() % (n ? n : 1)); };
  switch (g() % 6) {
    case 0:  // a few flipped bits
      for (int i = 0, n = 1 + g() % 8; i < n; i++) d[pick(d.size())] ^= static_cast<unsigned char>(1u << (g() % 8));
      break;
    case 1: {  // a run of random bytes
      size_t at = pick(d.size()), n = 1 + pick(32);
      for (size_t i = at; i < d.size() && i < at + n; i++) d[i] = static_cast<unsigned char>(g());
      break;
    }
    case 2:  // cut short
      d.resize(pick(d.size()));
      break;
    case 3: {  // a piece repeated elsewhere
      size_t from = pick(d.size()), to = pick(d.size()), n = 1 + pick(64);
      Bytes piece(d.begin() + from, d.begin() + std::min(d.size(), from + n));
      d.insert(d.begin() + to, piece.begin(), piece.end());
      break;
    }
    case 4: {  // a zeroed or all-ones run
      size_t at = pick(d.size()), n = 1 + pick(16);
      unsigned char v = g() % 2 ? 0 : 0xFF;
      for (size_t i = at; i < d.size() && i < at + n; i++) d[i] = v;
      break;
    }
    default:  // damage in the header area
      d[pick(std::min<size_t>(d.size(), 24))] = static_cast<unsigned char>(g());
      break;
  }
  return d;
}

struct Target {
  const char* file;
  krevo::decompress_fn fn;
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.file; }

const Target kTargets[] = {
    {"small.gz", krevo::gunzip},   {"small.bz2", krevo::bunzip2}, {"small.lzma", krevo::unlzma},
    {"small.xz", krevo::unxz},     {"small.lzo", krevo::unlzo},   {"small.lz4", krevo::unlz4},
    {"text.lc0lp2pb0.lzma", krevo::unlzma}, {"one.bz2", krevo::bunzip2},
};

// One stream per test, so that the formats run side by side.
class DamagedStreams : public ::testing::TestWithParam<Target> {};

TEST_P(DamagedStreams, FailCleanly) {
  const Target& t = GetParam();
  krevo_test::KernelEnv env;
  Bytes good = fixture(t.file);
  std::mt19937 g(static_cast<unsigned>(std::hash<std::string>{}(t.file)) ^ 2017u);
  int failures = 0;
  for (int i = 0; i < 300; i++) {
    Bytes bad = damage(good, g);
    Options o;
    o.in = i % 2 ? In::Fill : In::Buffer;
    o.count_only = true;
    o.flush_limit = 64u << 20;
    Outcome r = run(env, t.fn, bad, o);
    ASSERT_LE(r.result, 0) << t.file << " case " << i;
    if (r.result < 0) failures++;
  }
  // Most damage is noticed (what is not: bytes past the end of the stream, stored
  // trailers no wrapper checks, and literal bytes of formats without a checksum).
  EXPECT_GT(failures, 20) << t.file;
}

std::string target_name(const ::testing::TestParamInfo<Target>& info) {
  std::string n = info.param.file;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Decompress, DamagedStreams, ::testing::ValuesIn(kTargets), target_name);

}  // namespace
}  // namespace lib_decompress

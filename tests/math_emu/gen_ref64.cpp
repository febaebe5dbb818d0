// Writes the 64-bit integer conversion vectors: for every rounding mode, integers to
// double and single and doubles and singles to integers, over edge values and a seeded
// random run. Built for the 64-bit host with SSE2 arithmetic (cvtsi2sd, cvtsd2si with
// 64-bit operands); usage: gen_ref64 OUTPUT.
#include <emmintrin.h>
#include <fenv.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ref64.h"

namespace {

std::uint64_t state = 0x9e3779b97f4a7c15ull;
std::uint64_t next() {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

unsigned take_flags() {
  int f = fetestexcept(FE_ALL_EXCEPT);
  return (f & FE_INEXACT ? 1u : 0u) | (f & FE_UNDERFLOW ? 2u : 0u) | (f & FE_OVERFLOW ? 4u : 0u) |
         (f & FE_DIVBYZERO ? 8u : 0u) | (f & FE_INVALID ? 16u : 0u);
}

template <class T>
std::uint64_t bits_of(T v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof v);
  return b;
}

std::vector<ref64::record> out;

void emit(ref64::conv c, unsigned rm, std::uint64_t in) {
  ref64::record r{c, std::uint8_t(rm), 0, 0, in, 0};
  feclearexcept(FE_ALL_EXCEPT);
  switch (c) {
    case ref64::dp_flong:
      r.out = bits_of(_mm_cvtsd_f64(_mm_cvtsi64_sd(_mm_setzero_pd(), std::int64_t(in))));
      break;
    case ref64::sp_flong:
      r.out = bits_of(_mm_cvtss_f32(_mm_cvtsi64_ss(_mm_setzero_ps(), std::int64_t(in))));
      break;
    case ref64::dp_tlong: {
      __m128d v = _mm_castsi128_pd(_mm_cvtsi64_si128(std::int64_t(in)));
      r.out = std::uint64_t(_mm_cvtsd_si64(v));
      break;
    }
    case ref64::sp_tlong: {
      __m128 v = _mm_castsi128_ps(_mm_cvtsi32_si128(int(std::uint32_t(in))));
      r.out = std::uint64_t(_mm_cvtss_si64(v));
      break;
    }
  }
  r.flags = take_flags();
  out.push_back(r);
}

// An integer of random width and sign, so that every rounding position is reached.
std::uint64_t random_int() {
  unsigned width = unsigned(next() % 64) + 1;
  std::uint64_t v = next() >> (64 - width);
  if (next() & 1) v = std::uint64_t(0) - v;
  return v;
}

// A double around 2^-3 .. 2^65 of random sign, with a random fraction (some with a short one).
std::uint64_t random_double() {
  std::uint64_t e = 1023 - 3 + next() % 69;
  std::uint64_t frac = next() & ((1ull << 52) - 1);
  if (next() & 1) frac &= ~((1ull << (next() % 52)) - 1);
  return (next() & 1ull) << 63 | e << 52 | frac;
}

std::uint64_t random_single() {
  std::uint64_t e = 127 - 3 + next() % 69;
  std::uint64_t frac = next() & ((1u << 23) - 1);
  if (next() & 1) frac &= ~((1ull << (next() % 23)) - 1);
  return (next() & 1u) << 31 | e << 23 | frac;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::uint64_t edge_ints[] = {0, 1, std::uint64_t(-1), 10, std::uint64_t(-10), 2, 16777217,
                                     (1ull << 53) + 1, (1ull << 53) - 1, (1ull << 54) + 3,
                                     1ull << 63, (1ull << 63) - 1, std::uint64_t(-((1ll << 62) + 1)),
                                     0x7fffff8000000000ull, 0x7fffffc000000000ull, 0xffffffffull};
  const std::uint64_t edge_doubles[] = {
      0x43e0000000000000ull /* 2^63 */, 0xc3e0000000000000ull /* -2^63 */,
      0x43dfffffffffffffull, 0xc3dfffffffffffffull, 0xc3e0000000000001ull,
      0x3fe0000000000000ull /* 0.5 */, 0xbfe0000000000000ull, 0x4004000000000000ull /* 2.5 */,
      0x3ff8000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull,
      0x4330000000000001ull, 0x4340000000000001ull, 0x433fffffffffffffull, 0x0ull,
      0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000000ull,
      0x7ff0000000000001ull, 0xfff8000000000000ull, 0x41dfffffffe00000ull};
  const std::uint64_t edge_singles[] = {0x5f000000 /* 2^63 */, 0xdf000000, 0x5effffff, 0xdeffffff,
                                        0xdf000001, 0x3f000000, 0xbf000000, 0x40200000,
                                        0x00000001, 0x80000001, 0x4b000001, 0x4effffff, 0x4f000000,
                                        0xcf000000, 0x0, 0x80000000, 0x7f800000, 0xff800000,
                                        0x7fc00000, 0x7f800001, 0xffc00000};
  for (unsigned rm = 0; rm < 4; rm++) {
    static const int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    fesetround(modes[rm]);
    for (auto v : edge_ints) {
      emit(ref64::dp_flong, rm, v);
      emit(ref64::sp_flong, rm, v);
    }
    for (auto v : edge_doubles) emit(ref64::dp_tlong, rm, v);
    for (auto v : edge_singles) emit(ref64::sp_tlong, rm, v);
    for (int i = 0; i < 20000; i++) {
      emit(ref64::dp_flong, rm, random_int());
      emit(ref64::sp_flong, rm, random_int());
      emit(ref64::dp_tlong, rm, random_double());
      emit(ref64::sp_tlong, rm, random_single());
    }
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  bool ok = std::fwrite(out.data(), sizeof(ref64::record), out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

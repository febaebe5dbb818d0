// Built with -msse2 -mfpmath=sse -ffp-contract=off -frounding-math (rules.cmake): every
// operation is one SSE2 instruction, in the mode fesetround set.
#include "host_ref.h"

#include <emmintrin.h>
#include <fenv.h>

#include <cstring>

namespace host_ref {

namespace {

unsigned take_flags() {
  int f = fetestexcept(FE_ALL_EXCEPT);
  unsigned r = 0;
  if (f & FE_INEXACT) r |= 0x01;
  if (f & FE_UNDERFLOW) r |= 0x02;
  if (f & FE_OVERFLOW) r |= 0x04;
  if (f & FE_DIVBYZERO) r |= 0x08;
  if (f & FE_INVALID) r |= 0x10;
  return r;
}

__m128 ss(std::uint32_t b) { return _mm_castsi128_ps(_mm_cvtsi32_si128(int(b))); }
std::uint32_t ss_bits(__m128 v) { return std::uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(v))); }
__m128d sd(std::uint64_t b) { return _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&b))); }
std::uint64_t sd_bits(__m128d v) {
  std::uint64_t b;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&b), _mm_castpd_si128(v));
  return b;
}

}  // namespace

void set_rm(unsigned rm) {
  static const int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
  fesetround(modes[rm & 3]);
}

result sp(op o, std::uint32_t x, std::uint32_t y) {
  __m128 a = ss(x), b = ss(y), r;
  feclearexcept(FE_ALL_EXCEPT);
  switch (o) {
    case op::add: r = _mm_add_ss(a, b); break;
    case op::sub: r = _mm_sub_ss(a, b); break;
    case op::mul: r = _mm_mul_ss(a, b); break;
    case op::div: r = _mm_div_ss(a, b); break;
    default: r = _mm_sqrt_ss(a); break;
  }
  unsigned f = take_flags();
  return {ss_bits(r), f};
}

result dp(op o, std::uint64_t x, std::uint64_t y) {
  __m128d a = sd(x), b = sd(y), r;
  feclearexcept(FE_ALL_EXCEPT);
  switch (o) {
    case op::add: r = _mm_add_sd(a, b); break;
    case op::sub: r = _mm_sub_sd(a, b); break;
    case op::mul: r = _mm_mul_sd(a, b); break;
    case op::div: r = _mm_div_sd(a, b); break;
    default: r = _mm_sqrt_sd(a, a); break;
  }
  unsigned f = take_flags();
  return {sd_bits(r), f};
}

result sp_to_dp(std::uint32_t x) {
  __m128 a = ss(x);
  feclearexcept(FE_ALL_EXCEPT);
  __m128d r = _mm_cvtss_sd(_mm_setzero_pd(), a);
  unsigned f = take_flags();
  return {sd_bits(r), f};
}

result dp_to_sp(std::uint64_t x) {
  __m128d a = sd(x);
  feclearexcept(FE_ALL_EXCEPT);
  __m128 r = _mm_cvtsd_ss(_mm_setzero_ps(), a);
  unsigned f = take_flags();
  return {ss_bits(r), f};
}

result int_to_sp(std::int32_t x) {
  feclearexcept(FE_ALL_EXCEPT);
  __m128 r = _mm_cvtsi32_ss(_mm_setzero_ps(), x);
  unsigned f = take_flags();
  return {ss_bits(r), f};
}

result int_to_dp(std::int32_t x) {
  feclearexcept(FE_ALL_EXCEPT);
  __m128d r = _mm_cvtsi32_sd(_mm_setzero_pd(), x);
  unsigned f = take_flags();
  return {sd_bits(r), f};
}

result sp_to_int(std::uint32_t x) {
  __m128 a = ss(x);
  feclearexcept(FE_ALL_EXCEPT);
  int r = _mm_cvtss_si32(a);
  unsigned f = take_flags();
  return {std::uint32_t(r), f};
}

result dp_to_int(std::uint64_t x) {
  __m128d a = sd(x);
  feclearexcept(FE_ALL_EXCEPT);
  int r = _mm_cvtsd_si32(a);
  unsigned f = take_flags();
  return {std::uint32_t(r), f};
}

result sp_relation(std::uint32_t x, std::uint32_t y) {
  __m128 a = ss(x), b = ss(y);
  feclearexcept(FE_ALL_EXCEPT);
  unsigned rel = _mm_ucomilt_ss(a, b) ? 1 : _mm_ucomieq_ss(a, b) ? 2 : _mm_ucomigt_ss(a, b) ? 4 : 0;
  unsigned f = take_flags();
  return {rel, f};
}

result dp_relation(std::uint64_t x, std::uint64_t y) {
  __m128d a = sd(x), b = sd(y);
  feclearexcept(FE_ALL_EXCEPT);
  unsigned rel = _mm_ucomilt_sd(a, b) ? 1 : _mm_ucomieq_sd(a, b) ? 2 : _mm_ucomigt_sd(a, b) ? 4 : 0;
  unsigned f = take_flags();
  return {rel, f};
}

}  // namespace host_ref

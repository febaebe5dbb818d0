// Shared pieces of the library tests: the FCSR set-up, the rules the library follows
// where the host differs by design (which NaN an operation returns and how it is
// quietened, the MIPS default NaNs), and a seeded source of interesting operands.
#pragma once
#include <cstdint>

#include "host_ref.h"
#include "ieee754.h"

namespace fp_model {

using krevo::u32;
using krevo::u64;

constexpr u32 INEXACT = 0x01, UNDERFLOW = 0x02, OVERFLOW = 0x04, DIV0 = 0x08, INVALID = 0x10;

template <class T>
struct fmt;
template <>
struct fmt<u32> {
  static constexpr int W = 32, F = 23;
  static constexpr u32 EXP = 0x7f800000u, QUIET = 1u << 22, FRAC = (1u << 23) - 1;
  static constexpr u32 DEFAULT_NAN[2] = {0x7fbfffffu, 0x7fc00000u};
};
template <>
struct fmt<u64> {
  static constexpr int W = 64, F = 52;
  static constexpr u64 EXP = 0x7ff0000000000000ull, QUIET = 1ull << 51, FRAC = (1ull << 52) - 1;
  static constexpr u64 DEFAULT_NAN[2] = {0x7ff7ffffffffffffull, 0x7ff8000000000000ull};
};

template <class T>
constexpr bool is_nan(T b) { return (b & fmt<T>::EXP) == fmt<T>::EXP && (b & fmt<T>::FRAC); }
template <class T>
constexpr bool is_snan(T b, bool nan2008) {
  return is_nan(b) && bool(b & fmt<T>::QUIET) != nan2008;
}
// A signalling NaN made quiet in the mode: 2008 sets the top fraction bit; legacy clears
// it and sets the next one down when nothing else is left.
template <class T>
constexpr T quieten(T b, bool nan2008) {
  if (nan2008) return b | fmt<T>::QUIET;
  b &= ~fmt<T>::QUIET;
  return (b & fmt<T>::FRAC) ? b : b | (fmt<T>::QUIET >> 1);
}

template <class T>
struct outcome {
  T bits;
  u32 flags;
};

// The common NaN rule of a pair with a NaN in it.
template <class T>
outcome<T> nan_pair(T x, T y, bool nan2008) {
  if (is_snan(x, nan2008)) return {quieten(x, nan2008), INVALID};
  if (is_snan(y, nan2008)) return {quieten(y, nan2008), INVALID};
  return {is_nan(x) ? x : y, 0};
}

// FCSR of a rounding mode and NaN mode, everything else clear.
inline u32 csr_of(u32 rm, bool nan2008) { return rm | (nan2008 ? krevo::FPU_CSR_NAN2008 : 0); }
// The cause field and the flag field after an operation begun on clear flags.
inline u32 cause_of(u32 csr) { return (csr >> 12) & 0x3f; }
inline u32 flags_of(u32 csr) { return (csr >> 2) & 0x1f; }

// A seeded source of operands that reach every path: special values, denormals, values
// near the ends of the range, short and full fractions, and operands near a partner (for
// cancellation and halfway cases).
class source {
 public:
  explicit source(u64 seed) : state_(seed) {}
  u64 next() {
    u64 z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  template <class T>
  T value() {
    constexpr int W = fmt<T>::W, F = fmt<T>::F, EB = W - 1 - F;
    constexpr u64 EMAX = (u64(1) << EB) - 1;
    u64 r = next();
    T sign = T(next() & 1) << (W - 1);
    T frac = T(next()) & fmt<T>::FRAC;
    switch (r % 16) {
      case 0: {  // a special value
        switch (next() % 8) {
          case 0: return sign;                                          // zero
          case 1: return sign | fmt<T>::EXP;                            // infinity
          case 2: return sign | fmt<T>::EXP | fmt<T>::QUIET | (frac >> 1);  // NaN, top set
          case 3: return sign | fmt<T>::EXP | ((frac >> 1) | 1);           // NaN, top clear
          case 4: return sign | (fmt<T>::EXP - (T(1) << F)) | fmt<T>::FRAC;  // largest
          case 5: return sign | (T(1) << F);                             // smallest normal
          case 6: return sign | 1;                                       // smallest denormal
          default: return sign | fmt<T>::FRAC;                           // largest denormal
        }
      }
      case 1:
      case 2:  // denormal
        return sign | (frac >> (next() % F));
      case 3:
      case 4:  // near the top of the range
        return sign | (T(EMAX - 1 - next() % 4) << F) | frac;
      case 5:
      case 6:  // near the bottom of the normal range
        return sign | (T(1 + next() % 4) << F) | frac;
      case 7:
      case 8:  // a short fraction
        return sign | (T(1 + next() % (EMAX - 1)) << F) | (frac & ~((T(1) << (next() % F)) - 1));
      case 9:  // a fraction of ones
        return sign | (T(1 + next() % (EMAX - 1)) << F) | (fmt<T>::FRAC >> (next() % 8));
      case 10:
      case 11:  // moderate numbers
        return sign | (T((EMAX >> 1) - 8 + next() % 16) << F) | frac;
      default:
        return T(next());
    }
  }
  // An operand near x: the same exponent give or take a few, sometimes the same bits
  // with a few low bits changed.
  template <class T>
  T partner(T x) {
    constexpr int W = fmt<T>::W, F = fmt<T>::F;
    u64 r = next();
    if (r % 4 == 0) return value<T>();
    T sign = T(next() & 1) << (W - 1);
    if (r % 4 == 1) return (x ^ T(next() & 0xff)) ^ sign;
    T e = (x >> F) & (fmt<T>::EXP >> F);
    int d = int(next() % (F + 8)) - (F + 8) / 2;
    long ne = long(e) + d;
    if (ne < 0) ne = 0;
    if (ne > long(fmt<T>::EXP >> F) - 1) ne = long(fmt<T>::EXP >> F) - 1;
    return sign | (T(ne) << F) | (T(next()) & fmt<T>::FRAC);
  }

 private:
  u64 state_;
};

}  // namespace fp_model

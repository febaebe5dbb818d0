// What every operation of the IEEE 754 library shares, written once for both formats:
// the format constants, unpacking into sign, exponent, mantissa and class, flushing,
// quietening and the common NaN rule, the rounding step and the packing routine. The
// single and double members of each operation are the templates below instantiated on
// `ieee754sp` and `ieee754dp`.
//
// Working mantissas carry three extra low bits (guard, round, sticky): normalised, their
// leading bit is bit F + 3 (26 single, 55 double); a carry out of an addition is bit F + 4.
// Every right shift is a sticky shift.
#pragma once
#include <krevo/types.h>
#include "ieee754.h"

namespace krevo::ieee754_int {

template <class V>
struct fmt;
template <>
struct fmt<ieee754sp> {
  using M = u32;  // bit pattern and mantissa word
  using S = s32;
  static constexpr int W = 32, F = 23, BIAS = 127, EMIN = -126, EMAX = 127;
  static constexpr M EXP_ALL = 0xFF;
  static constexpr const u32* spcvals = __ieee754sp_spcvals;
};
template <>
struct fmt<ieee754dp> {
  using M = u64;
  using S = s64;
  static constexpr int W = 64, F = 52, BIAS = 1023, EMIN = -1022, EMAX = 1023;
  static constexpr M EXP_ALL = 0x7FF;
  static constexpr const u64* spcvals = __ieee754dp_spcvals;
};

template <class V>
using mant_t = typename fmt<V>::M;

// Indices of the special-value tables.
enum spc_index : int {
  IEEE754_SPCVAL_PZERO = 0,
  IEEE754_SPCVAL_PONE = 2,
  IEEE754_SPCVAL_PTEN = 4,
  IEEE754_SPCVAL_PINFINITY = 6,
  IEEE754_SPCVAL_INDEF_LEG = 8,
  IEEE754_SPCVAL_PMAX = 10,
  IEEE754_SPCVAL_PMIN = 12,
  IEEE754_SPCVAL_PMIND = 14,
};

template <class V>
struct bitsof {
  using M = mant_t<V>;
  static constexpr M SIGN = M(1) << (fmt<V>::W - 1);
  static constexpr M HIDDEN = M(1) << fmt<V>::F;
  static constexpr M FRAC = HIDDEN - 1;
  static constexpr M QUIET_BIT = M(1) << (fmt<V>::F - 1);  // top fraction bit
  static constexpr M LEAD = M(1) << (fmt<V>::F + 3);       // leading bit of a working mantissa
  static constexpr M CARRY = LEAD << 1;
};

// A signed special value: the positive entry's index plus the sign.
template <class V>
inline V spcval(int index, int sign = 0) {
  return V{fmt<V>::spcvals[index + sign]};
}
template <class V>
inline V zero_of(int s) { return spcval<V>(IEEE754_SPCVAL_PZERO, s); }
template <class V>
inline V inf_of(int s) { return spcval<V>(IEEE754_SPCVAL_PINFINITY, s); }
// The default quiet NaN of the current NaN mode.
template <class V>
inline V indef(ieee754_fcsr c) { return spcval<V>(IEEE754_SPCVAL_INDEF_LEG, c.nan2008() ? 1 : 0); }

template <class V>
constexpr V build(int s, mant_t<V> efield, mant_t<V> frac) {
  using M = mant_t<V>;
  return V{(M(s) << (fmt<V>::W - 1)) | (efield << fmt<V>::F) | frac};
}

// The class number of a bit pattern in the given NaN mode.
template <class V>
constexpr int class_of(mant_t<V> bits, bool nan2008) {
  using B = bitsof<V>;
  mant_t<V> efield = (bits >> fmt<V>::F) & fmt<V>::EXP_ALL, frac = bits & B::FRAC;
  if (efield == fmt<V>::EXP_ALL) {
    if (!frac) return IEEE754_CLASS_INF;
    bool top = frac & B::QUIET_BIT;
    return top == nan2008 ? IEEE754_CLASS_QNAN : IEEE754_CLASS_SNAN;
  }
  if (efield == 0) return frac ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
  return IEEE754_CLASS_NORM;
}

constexpr bool is_nan(int c) { return c == IEEE754_CLASS_SNAN || c == IEEE754_CLASS_QNAN; }

// An operand in unpacked form, with its (possibly flushed) bit pattern.
template <class V>
struct unpacked {
  V v;
  int s;
  int e;
  mant_t<V> m;
  int c;
};

template <class V>
inline unpacked<V> unpack(V x, ieee754_fcsr c) {
  using B = bitsof<V>;
  using M = mant_t<V>;
  unpacked<V> u{x, int(x.bits >> (fmt<V>::W - 1)), 0, 0,
                class_of<V>(x.bits, c.nan2008())};
  M efield = (x.bits >> fmt<V>::F) & fmt<V>::EXP_ALL;
  if (u.c == IEEE754_CLASS_NORM) {
    u.e = int(efield) - fmt<V>::BIAS;
    u.m = (x.bits & B::FRAC) | B::HIDDEN;
  } else if (u.c == IEEE754_CLASS_DNORM) {
    u.e = fmt<V>::EMIN;
    u.m = x.bits & B::FRAC;
  }
  return u;
}

// With FS set, a denormal operand becomes a zero of its sign, raising inexact.
template <class V>
inline void flush(unpacked<V>& u, ieee754_fcsr c) {
  if (u.c != IEEE754_CLASS_DNORM || !c.fs()) return;
  u.c = IEEE754_CLASS_ZERO;
  u.e = 0;
  u.m = 0;
  u.v = zero_of<V>(u.s);
  c.setcx(IEEE754_INEXACT);
}

// A denormal's mantissa shifted up to the hidden bit, the exponent lowered with it.
template <class V>
inline void normalise(unpacked<V>& u) {
  while (!(u.m & bitsof<V>::HIDDEN)) {
    u.m <<= 1;
    u.e--;
  }
}

// Right shift by n ORing every bit shifted out into bit 0.
template <class M>
constexpr M sticky_shift(M m, unsigned n) {
  if (n == 0) return m;
  if (n >= sizeof(M) * 8) return m != 0;
  return (m >> n) | M((m & ((M(1) << n) - 1)) != 0);
}

// Quietens a signalling NaN in the current NaN mode, raising invalid.
template <class V>
inline V nanxcpt(V x, ieee754_fcsr c) {
  using B = bitsof<V>;
  c.setcx(IEEE754_INVALID_OPERATION);
  if (c.nan2008()) {
    x.bits |= B::QUIET_BIT;
  } else {
    x.bits &= ~B::QUIET_BIT;
    if (!(x.bits & B::FRAC)) x.bits |= B::QUIET_BIT >> 1;
  }
  return x;
}

// The common NaN rule, for a pair of which at least one is a NaN.
template <class V>
inline V nan_pair(const unpacked<V>& x, const unpacked<V>& y, ieee754_fcsr c) {
  if (x.c == IEEE754_CLASS_SNAN) return nanxcpt(x.v, c);
  if (y.c == IEEE754_CLASS_SNAN) return nanxcpt(y.v, c);
  if (x.c == IEEE754_CLASS_QNAN) return x.v;
  return y.v;
}

// The square root's special operands: a NaN, a zero, +infinity and any negative number
// give their result in *out (true); a positive finite number is left to the root (false).
template <class V>
inline bool sqrt_special(const unpacked<V>& x, ieee754_fcsr c, V* out) {
  switch (x.c) {
    case IEEE754_CLASS_SNAN:
      *out = nanxcpt(x.v, c);
      return true;
    case IEEE754_CLASS_QNAN:
    case IEEE754_CLASS_ZERO:
      *out = x.v;
      return true;
    case IEEE754_CLASS_INF:
      if (!x.s) {
        *out = x.v;
        return true;
      }
      [[fallthrough]];
    default:
      if (x.s) {
        c.setcx(IEEE754_INVALID_OPERATION);
        *out = indef<V>(c);
        return true;
      }
      return false;
  }
}

// The rounding step: the increment RM gives the working mantissa m of sign s.
template <class V>
inline mant_t<V> get_rounding(int s, mant_t<V> m, ieee754_fcsr c) {
  if (!(m & 7)) return m;
  switch (c.rm()) {
    case IEEE754_RN:
      return m + 3 + ((m >> 3) & 1);
    case IEEE754_RU:
      return s ? m : m + 8;
    case IEEE754_RD:
      return s ? m + 8 : m;
    default:
      return m;
  }
}

// Packs sign s, unbiased exponent e and a nonzero working mantissa m (leading bit at
// most bit F + 3), rounding by RM and raising inexact, underflow and overflow.
template <class V>
inline V format(int s, int e, mant_t<V> m, ieee754_fcsr c) {
  using F = fmt<V>;
  using B = bitsof<V>;
  const u32 rm = c.rm();
  if (e < F::EMIN) {
    if (c.fs()) {
      c.setcx(IEEE754_UNDERFLOW | IEEE754_INEXACT);
      switch (rm) {
        case IEEE754_RU:
          return s ? zero_of<V>(1) : spcval<V>(IEEE754_SPCVAL_PMIN);
        case IEEE754_RD:
          return s ? spcval<V>(IEEE754_SPCVAL_PMIN, 1) : zero_of<V>(0);
        default:
          return zero_of<V>(s);
      }
    }
    mant_t<V> rounded;
    if (e == F::EMIN - 1 && ((rounded = get_rounding<V>(s, m, c)) & B::CARRY)) {
      // Tiny before rounding but not after: a normal result.
      c.setcx(IEEE754_INEXACT);
      m = rounded >> 4;
      e = F::EMIN;
      return build<V>(s, mant_t<V>(e + F::BIAS), m & B::FRAC);
    }
    m = sticky_shift(m, unsigned(F::EMIN - e));
    e = F::EMIN;
  }
  if (m & 7) {
    c.setcx(IEEE754_INEXACT);
    if (!(m & B::LEAD)) c.setcx(IEEE754_UNDERFLOW);
    m = get_rounding<V>(s, m, c);
    if (m & B::CARRY) {
      m >>= 1;
      e++;
    }
  }
  m >>= 3;
  if (e > F::EMAX) {
    c.setcx(IEEE754_OVERFLOW | IEEE754_INEXACT);
    switch (rm) {
      case IEEE754_RN:
        return inf_of<V>(s);
      case IEEE754_RZ:
        return spcval<V>(IEEE754_SPCVAL_PMAX, s);
      case IEEE754_RU:
        return s ? spcval<V>(IEEE754_SPCVAL_PMAX, 1) : inf_of<V>(0);
      default:
        return s ? inf_of<V>(1) : spcval<V>(IEEE754_SPCVAL_PMAX);
    }
  }
  if (!(m & B::HIDDEN)) {
    if (c.enabled(IEEE754_UNDERFLOW)) c.setcx(IEEE754_UNDERFLOW);
    return build<V>(s, 0, m);
  }
  return build<V>(s, mant_t<V>(e + F::BIAS), m & B::FRAC);
}

// Aligns two working mantissas to the larger exponent and adds them (equal signs) or
// subtracts the smaller from the larger; packs the result. Shared by addition and the
// fused multiply-add.
template <class V>
inline V add_aligned(int xs, int xe, mant_t<V> xm, int ys, int ye, mant_t<V> ym, ieee754_fcsr c) {
  using B = bitsof<V>;
  if (xe > ye) {
    ym = sticky_shift(ym, unsigned(xe - ye));
    ye = xe;
  } else if (ye > xe) {
    xm = sticky_shift(xm, unsigned(ye - xe));
    xe = ye;
  }
  int s = xs, e = xe;
  mant_t<V> m;
  if (xs == ys) {
    m = xm + ym;
    if (m & B::CARRY) {
      m = (m >> 1) | (m & 1);
      e++;
    }
  } else {
    if (xm >= ym) {
      m = xm - ym;
    } else {
      m = ym - xm;
      s = ys;
    }
    if (!m) return zero_of<V>(c.rm() == IEEE754_RD);
    while (!(m & B::LEAD)) {
      m <<= 1;
      e--;
    }
  }
  return format<V>(s, e, m, c);
}

// The working mantissa of the product of two normalised numbers: the exact product's
// high word with a sticky bit for the low word, its leading bit brought to bit F + 3.
// e is the sum of the exponents and gains 1 when the product is 2 or above.
template <class V>
inline mant_t<V> mul_mantissa(mant_t<V> xm, mant_t<V> ym, int& e) {
  using M = mant_t<V>;
  constexpr int W = fmt<V>::W, H = W / 2;
  constexpr M LOW = (M(1) << H) - 1;
  xm <<= W - 1 - fmt<V>::F;
  ym <<= W - 1 - fmt<V>::F;
  // Four half-word partial products.
  M xh = xm >> H, xl = xm & LOW, yh = ym >> H, yl = ym & LOW;
  M ll = xl * yl, lh = xl * yh, hl = xh * yl, hh = xh * yh;
  M mid = (ll >> H) + (lh & LOW) + (hl & LOW);
  M lo = (ll & LOW) | (mid << H);
  M hi = hh + (lh >> H) + (hl >> H) + (mid >> H);
  hi |= M(lo != 0);
  if (hi >> (W - 1)) {
    e++;
    return sticky_shift(hi, unsigned(W - (fmt<V>::F + 4)));
  }
  return sticky_shift(hi, unsigned(W - (fmt<V>::F + 5)));
}

}  // namespace krevo::ieee754_int

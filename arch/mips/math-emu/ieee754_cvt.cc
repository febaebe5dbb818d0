// Conversions between the two formats and to and from 32-bit and 64-bit integers.
#include "ieee754.h"
#include "ieee754dp.h"
#include "ieee754int.h"
#include "ieee754sp.h"

namespace krevo {

using namespace ieee754_int;

namespace {

// Integer to floating point, rounded by RM.
template <class V, class I>
V from_int(I x) {
  ieee754_fcsr c;
  using U = u64;
  c.clearcx();
  switch (x) {
    case 0: return spcval<V>(IEEE754_SPCVAL_PZERO);
    case 1: return spcval<V>(IEEE754_SPCVAL_PONE);
    case -1: return spcval<V>(IEEE754_SPCVAL_PONE, 1);
    case 10: return spcval<V>(IEEE754_SPCVAL_PTEN);
    case -10: return spcval<V>(IEEE754_SPCVAL_PTEN, 1);
    default: break;
  }
  int s = x < 0;
  // The magnitude, taken without negating the most negative value.
  U m = s ? U(0) - U(s64(x)) : U(x);
  int e = fmt<V>::F + 3;
  constexpr U lead = U(bitsof<V>::LEAD);
  while (m >= (lead << 1)) {
    m = (m >> 1) | (m & 1);
    e++;
  }
  while (m < lead) {
    m <<= 1;
    e--;
  }
  return format<V>(s, e, mant_t<V>(m), c);
}

// Floating point to integer of type I, rounded by RM.
template <class I, class V>
I to_int(V xv) {
  ieee754_fcsr c;
  using U = u64;
  constexpr int IW = sizeof(I) * 8, F = fmt<V>::F;
  constexpr I MAX = I((U(1) << (IW - 1)) - 1);
  constexpr I MIN = I(-MAX - 1);
  c.clearcx();
  auto x = unpack(xv, c);
  flush(x, c);
  bool nan2008 = c.nan2008();
  auto out_of_range = [&]() -> I {
    c.setcx(IEEE754_INVALID_OPERATION);
    return nan2008 && x.s ? MIN : MAX;
  };
  if (is_nan(x.c)) {
    c.setcx(IEEE754_INVALID_OPERATION);
    return nan2008 ? 0 : MAX;
  }
  if (x.c == IEEE754_CLASS_INF) return out_of_range();
  if (x.c == IEEE754_CLASS_ZERO) return 0;
  if (x.e > IW - 1) return out_of_range();
  U mag;
  bool round = false, sticky = false;
  if (x.e >= F) {
    mag = U(x.m) << (x.e - F);
  } else if (x.e < -1) {
    mag = 0;
    sticky = true;
  } else {
    unsigned shift = unsigned(F - x.e);
    U m = x.m;
    mag = m >> shift;
    round = (m >> (shift - 1)) & 1;
    sticky = (m & ((U(1) << (shift - 1)) - 1)) != 0;
  }
  if (round || sticky) {
    switch (c.rm()) {
      case IEEE754_RN:
        if (round && (sticky || (mag & 1))) mag++;
        break;
      case IEEE754_RU:
        if (!x.s) mag++;
        break;
      case IEEE754_RD:
        if (x.s) mag++;
        break;
      default:
        break;
    }
  }
  const U limit = U(1) << (IW - 1);
  if (mag > limit || (mag == limit && !x.s)) return out_of_range();
  if (round || sticky) c.setcx(IEEE754_INEXACT);
  return I(x.s ? U(0) - mag : mag);
}

}  // namespace

ieee754sp ieee754sp_fint(int x) { return from_int<ieee754sp>(s32(x)); }
ieee754sp ieee754sp_flong(s64 x) { return from_int<ieee754sp>(x); }
ieee754dp ieee754dp_fint(int x) { return from_int<ieee754dp>(s32(x)); }
ieee754dp ieee754dp_flong(s64 x) { return from_int<ieee754dp>(x); }
int ieee754sp_tint(ieee754sp x) { return to_int<s32>(x); }
s64 ieee754sp_tlong(ieee754sp x) { return to_int<s64>(x); }
int ieee754dp_tint(ieee754dp x) { return to_int<s32>(x); }
s64 ieee754dp_tlong(ieee754dp x) { return to_int<s64>(x); }

ieee754dp ieee754dp_fsp(ieee754sp xv) {
  ieee754_fcsr c;
  auto x = unpack(xv, c);
  c.clearcx();
  flush(x, c);
  constexpr int SHIFT = fmt<ieee754dp>::F - fmt<ieee754sp>::F;
  switch (x.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: {
      ieee754dp r = build<ieee754dp>(x.s, fmt<ieee754dp>::EXP_ALL,
                                     u64(xv.bits & bitsof<ieee754sp>::FRAC) << SHIFT);
      return x.c == IEEE754_CLASS_SNAN ? ieee754dp_nanxcpt(r, c) : r;
    }
    case IEEE754_CLASS_INF:
      return inf_of<ieee754dp>(x.s);
    case IEEE754_CLASS_ZERO:
      return zero_of<ieee754dp>(x.s);
    case IEEE754_CLASS_DNORM:
      normalise(x);
      break;
    default:
      break;
  }
  return build<ieee754dp>(x.s, u64(x.e + fmt<ieee754dp>::BIAS),
                          u64(x.m & bitsof<ieee754sp>::FRAC) << SHIFT);
}

ieee754sp ieee754sp_fdp(ieee754dp xv) {
  ieee754_fcsr c;
  auto x = unpack(xv, c);
  c.clearcx();
  constexpr int SHIFT = fmt<ieee754dp>::F - fmt<ieee754sp>::F;
  switch (x.c) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN: {
      if (x.c == IEEE754_CLASS_SNAN) xv = ieee754dp_nanxcpt(xv, c);
      u32 frac = u32(xv.bits >> SHIFT) & bitsof<ieee754sp>::FRAC;
      if (!c.nan2008() && !frac) return spcval<ieee754sp>(IEEE754_SPCVAL_INDEF_LEG);
      return build<ieee754sp>(x.s, fmt<ieee754sp>::EXP_ALL, frac);
    }
    case IEEE754_CLASS_INF:
      return inf_of<ieee754sp>(x.s);
    case IEEE754_CLASS_ZERO:
      return zero_of<ieee754sp>(x.s);
    case IEEE754_CLASS_DNORM:
      if (c.fs()) {
        c.setcx(IEEE754_INEXACT);
        return zero_of<ieee754sp>(x.s);
      }
      c.setcx(IEEE754_UNDERFLOW | IEEE754_INEXACT);
      if (c.rm() == IEEE754_RU && !x.s) return spcval<ieee754sp>(IEEE754_SPCVAL_PMIND);
      if (c.rm() == IEEE754_RD && x.s) return spcval<ieee754sp>(IEEE754_SPCVAL_PMIND, 1);
      return zero_of<ieee754sp>(x.s);
    default:
      break;
  }
  return ieee754sp_format(x.s, x.e, u32(sticky_shift(x.m, SHIFT - 3)), c);
}

}  // namespace krevo

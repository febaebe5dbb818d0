// Comparison with a predicate mask, and the minimum and maximum selections by value and by
// magnitude, for both formats.
#include "ieee754.h"
#include "ieee754int.h"

namespace krevo {

using namespace ieee754_int;

namespace {

// Unpacks both operands, flushes x, then y, and only then clears the cause field: a flush
// leaves its inexact flag bit but no cause.
template <class V>
struct selected {
  ieee754_fcsr c;
  unpacked<V> x, y;
  selected(V a, V b) : x(unpack(a, c)), y(unpack(b, c)) {
    flush(x, c);
    flush(y, c);
    c.clearcx();
  }
};

template <class V>
int cmp(V a, V b, int mask, int sig) {
  using S = typename fmt<V>::S;
  selected<V> o(a, b);
  if (is_nan(o.x.c) || is_nan(o.y.c)) {
    if (sig || o.x.c == IEEE754_CLASS_SNAN || o.y.c == IEEE754_CLASS_SNAN)
      o.c.setcx(IEEE754_INVALID_OPERATION);
    return (mask & IEEE754_CUN) ? 1 : 0;
  }
  // Keys that order as the values do; both zeros are 0.
  auto key = [](V v) -> S {
    if (!(v.bits & bitsof<V>::SIGN)) return S(v.bits);
    return S(bitsof<V>::SIGN - v.bits);
  };
  S kx = key(o.x.v), ky = key(o.y.v);
  int rel = kx < ky ? IEEE754_CLT : kx == ky ? IEEE754_CEQ : IEEE754_CGT;
  return (mask & rel) ? 1 : 0;
}

enum class pick { max, min, maxa, mina };

template <class V>
V select(V a, V b, pick what) {
  using M = mant_t<V>;
  using S = typename fmt<V>::S;
  selected<V> o(a, b);
  auto& x = o.x;
  auto& y = o.y;
  if (x.c == IEEE754_CLASS_SNAN) return nanxcpt(x.v, o.c);
  if (y.c == IEEE754_CLASS_SNAN) return nanxcpt(y.v, o.c);
  if (x.c == IEEE754_CLASS_QNAN) return y.v;
  if (y.c == IEEE754_CLASS_QNAN) return x.v;
  constexpr M SIGN = bitsof<V>::SIGN;
  M mx = x.v.bits & ~SIGN, my = y.v.bits & ~SIGN;
  switch (what) {
    case pick::max:
    case pick::min: {
      // Keys in value order with -0 below +0.
      S kx = x.s ? ~S(mx) : S(mx), ky = y.s ? ~S(my) : S(my);
      if (what == pick::max) return kx >= ky ? x.v : y.v;
      return kx <= ky ? x.v : y.v;
    }
    case pick::maxa:
      if (mx != my) return mx > my ? x.v : y.v;
      if (x.c == IEEE754_CLASS_ZERO) return x.s ? x.v : y.v;
      return y.v;
    default:
      if (mx != my) return mx < my ? x.v : y.v;
      if (x.c == IEEE754_CLASS_ZERO) return x.s ? x.v : y.v;
      return x.c == IEEE754_CLASS_INF ? y.v : x.v;
  }
}

}  // namespace

int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp_mask, int sig) { return cmp(x, y, cmp_mask, sig); }
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp_mask, int sig) { return cmp(x, y, cmp_mask, sig); }
ieee754sp ieee754sp_fmax(ieee754sp x, ieee754sp y) { return select(x, y, pick::max); }
ieee754dp ieee754dp_fmax(ieee754dp x, ieee754dp y) { return select(x, y, pick::max); }
ieee754sp ieee754sp_fmin(ieee754sp x, ieee754sp y) { return select(x, y, pick::min); }
ieee754dp ieee754dp_fmin(ieee754dp x, ieee754dp y) { return select(x, y, pick::min); }
ieee754sp ieee754sp_fmaxa(ieee754sp x, ieee754sp y) { return select(x, y, pick::maxa); }
ieee754dp ieee754dp_fmaxa(ieee754dp x, ieee754dp y) { return select(x, y, pick::maxa); }
ieee754sp ieee754sp_fmina(ieee754sp x, ieee754sp y) { return select(x, y, pick::mina); }
ieee754dp ieee754dp_fmina(ieee754dp x, ieee754dp y) { return select(x, y, pick::mina); }

}  // namespace krevo

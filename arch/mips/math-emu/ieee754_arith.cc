// Addition, subtraction, multiplication, division and the fused multiply-add and
// multiply-subtract, for both formats.
#include "ieee754.h"
#include "ieee754int.h"

namespace krevo {

using namespace ieee754_int;

namespace {

// Unpacks both operands, clears the cause field and flushes x, then y.
template <class V>
struct operands {
  ieee754_fcsr c;
  unpacked<V> x, y;
  operands(V a, V b) : x(unpack(a, c)), y(unpack(b, c)) {
    c.clearcx();
    flush(x, c);
    flush(y, c);
  }
  bool any_nan() const { return is_nan(x.c) || is_nan(y.c); }
};

constexpr bool is_number(int c) { return c == IEEE754_CLASS_NORM || c == IEEE754_CLASS_DNORM; }

template <class V>
V add(V a, V b) {
  operands<V> o(a, b);
  auto& x = o.x;
  auto& y = o.y;
  if (o.any_nan()) return nan_pair(x, y, o.c);
  if (x.c == IEEE754_CLASS_INF) {
    if (y.c == IEEE754_CLASS_INF && x.s != y.s) {
      o.c.setcx(IEEE754_INVALID_OPERATION);
      return indef<V>(o.c);
    }
    return x.v;
  }
  if (y.c == IEEE754_CLASS_INF) return y.v;
  if (x.c == IEEE754_CLASS_ZERO) {
    if (y.c == IEEE754_CLASS_ZERO && x.s != y.s) return zero_of<V>(o.c.rm() == IEEE754_RD);
    return y.c == IEEE754_CLASS_ZERO ? x.v : y.v;
  }
  if (y.c == IEEE754_CLASS_ZERO) return x.v;
  normalise(x);
  normalise(y);
  return add_aligned<V>(x.s, x.e, x.m << 3, y.s, y.e, y.m << 3, o.c);
}

// x - y is x + (-y), except that a NaN y keeps its sign.
template <class V>
V sub(V x, V y) {
  if (!is_nan(class_of<V>(y.bits, ieee754_fcsr().nan2008()))) y.bits ^= bitsof<V>::SIGN;
  return add(x, y);
}

template <class V>
V mul(V a, V b) {
  operands<V> o(a, b);
  auto& x = o.x;
  auto& y = o.y;
  if (o.any_nan()) return nan_pair(x, y, o.c);
  int s = x.s ^ y.s;
  bool zero = x.c == IEEE754_CLASS_ZERO || y.c == IEEE754_CLASS_ZERO;
  bool inf = x.c == IEEE754_CLASS_INF || y.c == IEEE754_CLASS_INF;
  if (zero && inf) {
    o.c.setcx(IEEE754_INVALID_OPERATION);
    return indef<V>(o.c);
  }
  if (zero) return zero_of<V>(s);
  if (inf) return inf_of<V>(s);
  normalise(x);
  normalise(y);
  int e = x.e + y.e;
  mant_t<V> m = mul_mantissa<V>(x.m, y.m, e);
  return format<V>(s, e, m, o.c);
}

template <class V>
V div(V a, V b) {
  using M = mant_t<V>;
  constexpr int F = fmt<V>::F;
  operands<V> o(a, b);
  auto& x = o.x;
  auto& y = o.y;
  if (o.any_nan()) return nan_pair(x, y, o.c);
  int s = x.s ^ y.s;
  if ((x.c == IEEE754_CLASS_ZERO && y.c == IEEE754_CLASS_ZERO) ||
      (x.c == IEEE754_CLASS_INF && y.c == IEEE754_CLASS_INF)) {
    o.c.setcx(IEEE754_INVALID_OPERATION);
    return indef<V>(o.c);
  }
  if (x.c == IEEE754_CLASS_ZERO || y.c == IEEE754_CLASS_INF) return zero_of<V>(s);
  if (x.c == IEEE754_CLASS_INF) return inf_of<V>(s);
  if (y.c == IEEE754_CLASS_ZERO) {
    o.c.setcx(IEEE754_ZERO_DIVIDE);
    return inf_of<V>(s);
  }
  normalise(x);
  normalise(y);
  int e = x.e - y.e;
  M rem = x.m << 3, divisor = y.m << 3, q = 0;
  for (M bit = M(1) << (F + 2); bit; bit >>= 1) {
    if (rem >= divisor) {
      rem -= divisor;
      q |= bit;
      if (!rem) break;
    }
    rem <<= 1;
  }
  q = (q << 1) | M(rem != 0);
  while (!(q & bitsof<V>::LEAD)) {
    q <<= 1;
    e--;
  }
  return format<V>(s, e, q, o.c);
}

// z + x * y, or z - x * y with negate set: the product held at working precision, then
// added to z and rounded once more.
template <class V>
V fused(V zv, V xv, V yv, bool negate) {
  ieee754_fcsr c;
  auto z = unpack(zv, c), x = unpack(xv, c), y = unpack(yv, c);
  flush(x, c);
  flush(y, c);
  flush(z, c);
  c.clearcx();
  if (z.c == IEEE754_CLASS_SNAN) return nanxcpt(z.v, c);
  if (z.c == IEEE754_CLASS_DNORM) normalise(z);
  if (is_nan(x.c) || is_nan(y.c)) return nan_pair(x, y, c);
  int ps = x.s ^ y.s ^ int(negate);
  bool zero = x.c == IEEE754_CLASS_ZERO || y.c == IEEE754_CLASS_ZERO;
  bool inf = x.c == IEEE754_CLASS_INF || y.c == IEEE754_CLASS_INF;
  if (z.c == IEEE754_CLASS_QNAN && (inf || !zero)) return z.v;
  if (zero && inf) {
    c.setcx(IEEE754_INVALID_OPERATION);
    return indef<V>(c);
  }
  if (inf) {
    if (z.c == IEEE754_CLASS_INF && z.s != ps) {
      c.setcx(IEEE754_INVALID_OPERATION);
      return indef<V>(c);
    }
    return inf_of<V>(ps);
  }
  if (zero || z.c == IEEE754_CLASS_INF) return z.v;
  normalise(x);
  normalise(y);
  int pe = x.e + y.e;
  mant_t<V> pm = mul_mantissa<V>(x.m, y.m, pe);
  if (z.c == IEEE754_CLASS_ZERO) return format<V>(ps, pe, pm, c);
  return add_aligned<V>(z.s, z.e, z.m << 3, ps, pe, pm, c);
}

}  // namespace

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) { return add(x, y); }
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) { return add(x, y); }
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) { return sub(x, y); }
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) { return sub(x, y); }
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) { return mul(x, y); }
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) { return mul(x, y); }
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return div(x, y); }
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return div(x, y); }
ieee754sp ieee754sp_maddf(ieee754sp z, ieee754sp x, ieee754sp y) { return fused(z, x, y, false); }
ieee754dp ieee754dp_maddf(ieee754dp z, ieee754dp x, ieee754dp y) { return fused(z, x, y, false); }
ieee754sp ieee754sp_msubf(ieee754sp z, ieee754sp x, ieee754sp y) { return fused(z, x, y, true); }
ieee754dp ieee754dp_msubf(ieee754dp z, ieee754dp x, ieee754dp y) { return fused(z, x, y, true); }

}  // namespace krevo

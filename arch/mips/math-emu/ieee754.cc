// The library's special-value tables, its access to the FCSR word, and the operations
// that only look at a value or its sign: the class number, the class mask, negation and
// absolute value.
#include "ieee754.h"

#include <krevo/sched.h>
#include "ieee754int.h"

namespace krevo {

using namespace ieee754_int;

const u32 __ieee754sp_spcvals[16] = {
    0x00000000, 0x80000000,  // +0, -0
    0x3f800000, 0xbf800000,  // +1, -1
    0x41200000, 0xc1200000,  // +10, -10
    0x7f800000, 0xff800000,  // +infinity, -infinity
    0x7fbfffff, 0x7fc00000,  // default quiet NaN: legacy, 2008
    0x7f7fffff, 0xff7fffff,  // +/- largest finite
    0x00800000, 0x80800000,  // +/- smallest normal
    0x00000001, 0x80000001,  // +/- smallest denormal
};

const u64 __ieee754dp_spcvals[16] = {
    0x0000000000000000, 0x8000000000000000,  // +0, -0
    0x3ff0000000000000, 0xbff0000000000000,  // +1, -1
    0x4024000000000000, 0xc024000000000000,  // +10, -10
    0x7ff0000000000000, 0xfff0000000000000,  // +infinity, -infinity
    0x7ff7ffffffffffff, 0x7ff8000000000000,  // default quiet NaN: legacy, 2008
    0x7fefffffffffffff, 0xffefffffffffffff,  // +/- largest finite
    0x0010000000000000, 0x8010000000000000,  // +/- smallest normal
    0x0000000000000001, 0x8000000000000001,  // +/- smallest denormal
};

u32& ieee754_csr() { return current->thread.fpu.fcr31; }

namespace {

template <class V>
int class_mask(V x) {
  auto u = unpack(x, ieee754_fcsr());
  switch (u.c) {
    case IEEE754_CLASS_SNAN:
      return IEEE754_2008CLASS_SNAN;
    case IEEE754_CLASS_QNAN:
      return IEEE754_2008CLASS_QNAN;
    case IEEE754_CLASS_INF:
      return u.s ? IEEE754_2008CLASS_NINF : IEEE754_2008CLASS_PINF;
    case IEEE754_CLASS_NORM:
      return u.s ? IEEE754_2008CLASS_NNORM : IEEE754_2008CLASS_PNORM;
    case IEEE754_CLASS_DNORM:
      return u.s ? IEEE754_2008CLASS_NDNORM : IEEE754_2008CLASS_PDNORM;
    default:
      return u.s ? IEEE754_2008CLASS_NZERO : IEEE754_2008CLASS_PZERO;
  }
}

// Runs op with RM toward minus infinity, then gives RM back.
template <class Op>
auto with_rm_down(ieee754_fcsr c, Op op) {
  u32 rm = c.rm();
  c.set_rm(IEEE754_RD);
  auto r = op();
  c.set_rm(rm);
  return r;
}

template <class V, V (*Sub)(V, V)>
V negate(V x) {
  ieee754_fcsr c;
  if (c.abs2008()) return V{x.bits ^ bitsof<V>::SIGN};
  return with_rm_down(c, [x] { return Sub(zero_of<V>(0), x); });
}

template <class V, V (*Add)(V, V), V (*Sub)(V, V)>
V absolute(V x) {
  ieee754_fcsr c;
  if (c.abs2008()) return V{x.bits & ~bitsof<V>::SIGN};
  bool neg = x.bits & bitsof<V>::SIGN;
  return with_rm_down(c, [x, neg] { return neg ? Sub(zero_of<V>(0), x) : Add(zero_of<V>(0), x); });
}

}  // namespace

int ieee754sp_class(ieee754sp x) { return class_of<ieee754sp>(x.bits, ieee754_csr_nan2008()); }
int ieee754dp_class(ieee754dp x) { return class_of<ieee754dp>(x.bits, ieee754_csr_nan2008()); }
int ieee754sp_2008class(ieee754sp x) { return class_mask(x); }
int ieee754dp_2008class(ieee754dp x) { return class_mask(x); }
ieee754sp ieee754sp_neg(ieee754sp x) { return negate<ieee754sp, ieee754sp_sub>(x); }
ieee754dp ieee754dp_neg(ieee754dp x) { return negate<ieee754dp, ieee754dp_sub>(x); }
ieee754sp ieee754sp_abs(ieee754sp x) { return absolute<ieee754sp, ieee754sp_add, ieee754sp_sub>(x); }
ieee754dp ieee754dp_abs(ieee754dp x) { return absolute<ieee754dp, ieee754dp_add, ieee754dp_sub>(x); }

}  // namespace krevo

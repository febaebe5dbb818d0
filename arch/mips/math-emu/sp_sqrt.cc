// Single square root, computed bit by bit in integer arithmetic.
#include "ieee754.h"
#include "ieee754int.h"

namespace krevo {

using namespace ieee754_int;

ieee754sp ieee754sp_sqrt(ieee754sp xv) {
  ieee754_fcsr c;
  auto x = unpack(xv, c);
  c.clearcx();
  flush(x, c);
  ieee754sp special;
  if (sqrt_special(x, c, &special)) return special;
  u32 v = x.v.bits;
  int m = int(v >> 23);
  if (m == 0) {
    int i = 0;
    while (!(v & 0x00800000)) {
      v <<= 1;
      i++;
    }
    m = 1 - i;
  }
  m -= 127;
  u32 ix = (v & 0x007fffff) | 0x00800000;
  if (m & 1) ix += ix;
  m >>= 1;
  ix += ix;
  u32 s = 0, q = 0;
  for (u32 r = 0x01000000; r; r >>= 1) {
    u32 t = s + r;
    if (t <= ix) {
      s = t + r;
      ix -= t;
      q += r;
    }
    ix += ix;
  }
  if (ix) {
    c.setcx(IEEE754_INEXACT);
    switch (c.rm()) {
      case IEEE754_RN:
        q += q & 1;
        break;
      case IEEE754_RU:
        q += 2;
        break;
      default:
        break;
    }
  }
  return ieee754sp{(q >> 1) + 0x3f000000 + (u32(m) << 23)};
}

}  // namespace krevo

// Double square root: a table-driven first approximation refined with the library's own
// double operations, the last bit fixed by a division toward zero.
#include "ieee754.h"
#include "ieee754int.h"

namespace krevo {

using namespace ieee754_int;

namespace {

constexpr u32 table[32] = {
    0,     1204,  3062,  5746,  9193,  13348, 18162, 23592, 29598, 36145, 43202,
    50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246,
    27478, 21581, 16499, 12183, 8588,  5674,  3403,  1742,  661,   130,
};

constexpr u64 EXP_ONE = u64(1) << 52;  // 1 in the exponent field: doubles a normal value
constexpr u32 hi(ieee754dp v) { return u32(v.bits >> 32); }
constexpr u32 lo(ieee754dp v) { return u32(v.bits); }
constexpr ieee754dp make(u32 h, u32 l) { return ieee754dp{(u64(h) << 32) | l}; }

}  // namespace

ieee754dp ieee754dp_sqrt(ieee754dp xv) {
  ieee754_fcsr c;
  auto x = unpack(xv, c);
  c.clearcx();
  flush(x, c);
  ieee754dp special;
  if (sqrt_special(x, c, &special)) return special;
  normalise(x);

  constexpr u32 INEXACT_E = IEEE754_INEXACT << FPU_CSR_ENABLE_SHIFT;
  constexpr u32 INEXACT_F = IEEE754_INEXACT << FPU_CSR_FLAG_SHIFT;
  u32& csr = c.word();
  u32 saved = csr;
  csr &= ~(INEXACT_E | INEXACT_F);
  c.set_rm(IEEE754_RN);

  int e = x.e, scale = 0;
  if (e > 512) {
    e -= 512;
    scale = 256;
  } else if (e < -512) {
    e += 512;
    scale = -256;
  }
  ieee754dp X = build<ieee754dp>(0, u64(e + fmt<ieee754dp>::BIAS), x.m & bitsof<ieee754dp>::FRAC);

  u32 k = (hi(X) >> 1) + 0x1ff80000;
  ieee754dp y = make(k - table[(k >> 15) & 31], lo(X));

  ieee754dp t = ieee754dp_div(X, y);
  y = ieee754dp_add(y, t);
  y = make(hi(y) - 0x00100006, 0);

  t = ieee754dp_mul(y, y);
  ieee754dp z = t;
  t.bits += EXP_ONE;
  t = ieee754dp_add(t, z);
  z = ieee754dp_mul(ieee754dp_sub(X, z), y);
  t = ieee754dp_div(z, ieee754dp_add(t, X));
  t.bits += EXP_ONE;
  y = ieee754dp_add(y, t);

  c.set_rm(IEEE754_RZ);
  csr &= ~INEXACT_F;
  t = ieee754dp_div(X, y);
  if ((csr & INEXACT_F) || t != y) {
    if (!(csr & INEXACT_F)) t.bits -= 1;
    saved |= (IEEE754_INEXACT << FPU_CSR_CAUSE_SHIFT) | INEXACT_F;
    switch (saved & FPU_CSR_RM) {
      case IEEE754_RN:
        t.bits += 1;
        break;
      case IEEE754_RU:
        t.bits += 1;
        y.bits += 1;
        break;
      default:
        break;
    }
    y = ieee754dp_add(y, t);
    scale -= 1;
  }
  y.bits += u64(s64(scale)) << 52;
  csr = saved;
  return y;
}

}  // namespace krevo

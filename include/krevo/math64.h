// 64-bit division and the small arithmetic helpers. The processor divides 32-bit
// numbers only; wider divisions are done here in software.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

// Divides *n in place by base (not 0); returns the remainder.
u32 __div64_32(u64* n, u32 base);

// do_div: the 32-bit division when the high word is 0, else __div64_32.
__always_inline u32 do_div(u64& n, u32 base) {
  if (likely(!(n >> 32))) {
    u32 lo = static_cast<u32>(n);
    n = lo / base;
    return lo % base;
  }
  return __div64_32(&n, base);
}

inline u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder) {
  *remainder = do_div(dividend, divisor);
  return dividend;
}
inline u64 div_u64(u64 dividend, u32 divisor) {
  u32 rem;
  return div_u64_rem(dividend, divisor, &rem);
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);
inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 rem;
  return div_s64_rem(dividend, divisor, &rem);
}
u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
// Quotient by repeated subtraction, for quotients known to be very small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
unsigned long int_sqrt(unsigned long x);

}  // namespace krevo

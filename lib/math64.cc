// 64-bit division in software, and the small arithmetic helpers: greatest common
// divisor, least common multiple, integer square root, reciprocals and rational
// approximation.
#include <krevo/math64.h>
#include <krevo/rational.h>
#include <krevo/reciprocal_div.h>

namespace krevo {

namespace {
inline int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
inline unsigned ffs0(unsigned long x) { return static_cast<unsigned>(__builtin_ctzl(x)); }
}  // namespace

u32 __div64_32(u64* n, u32 base) {
  u64 rem = *n;
  u64 b = base;
  u64 res = 0, d = 1;
  u32 high = static_cast<u32>(rem >> 32);
  // The high word first, with the processor's 32-bit division.
  if (high >= base) {
    high /= base;
    res = static_cast<u64>(high) << 32;
    rem -= static_cast<u64>(high * base) << 32;
  }
  while (static_cast<s64>(b) > 0 && b < rem) {
    b += b;
    d += d;
  }
  do {
    if (rem >= b) {
      rem -= b;
      res += d;
    }
    b >>= 1;
    d >>= 1;
  } while (d);
  *n = res;
  return static_cast<u32>(rem);
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) {
  u64 quotient;
  u32 abs_div = divisor < 0 ? 0u - static_cast<u32>(divisor) : static_cast<u32>(divisor);
  if (dividend < 0) {
    quotient = div_u64_rem(0ull - static_cast<u64>(dividend), abs_div, reinterpret_cast<u32*>(remainder));
    *remainder = -*remainder;
    if (divisor > 0) quotient = 0ull - quotient;
  } else {
    quotient = div_u64_rem(static_cast<u64>(dividend), abs_div, reinterpret_cast<u32*>(remainder));
    if (divisor < 0) quotient = 0ull - quotient;
  }
  return static_cast<s64>(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder) {
  u32 high = static_cast<u32>(divisor >> 32);
  u64 quot;
  if (high == 0) {
    u32 rem32;
    quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
    *remainder = rem32;
  } else {
    int n = 1 + fls(high);
    quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
    if (quot != 0) quot--;
    *remainder = dividend - quot * divisor;
    if (*remainder >= divisor) {
      quot++;
      *remainder -= divisor;
    }
  }
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 rem;
  return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 a = dividend < 0 ? 0ull - static_cast<u64>(dividend) : static_cast<u64>(dividend);
  u64 b = divisor < 0 ? 0ull - static_cast<u64>(divisor) : static_cast<u64>(divisor);
  u64 quot = div64_u64(a, b);
  if ((dividend < 0) != (divisor < 0)) quot = 0ull - quot;
  return static_cast<s64>(quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder) {
  u32 ret = 0;
  while (dividend >= divisor) {
    // Keep the compiler from turning the loop into a division.
    asm("" : "+rm"(dividend));
    dividend -= divisor;
    ret++;
  }
  *remainder = dividend;
  return ret;
}

unsigned long gcd(unsigned long a, unsigned long b) {
  unsigned long r = a | b;
  if (!a || !b) return r;
  b >>= ffs0(b);
  if (b == 1) return r & (0ul - r);
  for (;;) {
    a >>= ffs0(a);
    if (a == 1) return r & (0ul - r);
    if (a == b) return a << ffs0(r);
    if (a < b) {
      unsigned long t = a;
      a = b;
      b = t;
    }
    a -= b;
  }
}

unsigned long lcm(unsigned long a, unsigned long b) {
  if (a && b) return (a / gcd(a, b)) * b;
  return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
  unsigned long l = lcm(a, b);
  if (l) return l;
  return b ? b : a;
}

unsigned long int_sqrt(unsigned long x) {
  if (x <= 1) return x;
  unsigned long m = 1ul << 30, y = 0;
  for (int round = 0; round < 16; round++) {
    unsigned long b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

struct reciprocal_value reciprocal_value(u32 d) {
  struct reciprocal_value R;
  int l = fls(d - 1);
  u64 m = (1ull << 32) * ((1ull << l) - d);
  m = div_u64(m, d);
  ++m;
  R.m = static_cast<u32>(m);
  R.sh1 = static_cast<u8>(l < 1 ? l : 1);
  R.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
  return R;
}

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long* best_numerator, unsigned long* best_denominator) {
  unsigned long n = given_numerator, d = given_denominator;
  unsigned long n0 = 0, d0 = 1;  // the previous convergent
  unsigned long n1 = 1, d1 = 0;  // the current one
  for (;;) {
    if (n1 > max_numerator || d1 > max_denominator) {
      n1 = n0;
      d1 = d0;
      break;
    }
    if (d == 0) break;
    unsigned long t = d;
    unsigned long a = n / d;
    d = n % d;
    n = t;
    t = n0 + a * n1;
    n0 = n1;
    n1 = t;
    t = d0 + a * d1;
    d0 = d1;
    d1 = t;
  }
  *best_numerator = n1;
  *best_denominator = d1;
}

}  // namespace krevo

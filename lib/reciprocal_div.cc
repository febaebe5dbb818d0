// Reciprocal records for division by a fixed divisor.
#include <krevo/reciprocal_div.h>

namespace krevo {

struct reciprocal_value reciprocal_value(u32 d) {
  struct reciprocal_value r;
  if (d <= 1) {
    r.m = 1;
    r.sh1 = 0;
    r.sh2 = 0;
    return r;
  }
  // l: 2^(l-1) < d <= 2^l.
  unsigned l = 32 - static_cast<unsigned>(__builtin_clz(d - 1));
  u64 m = ((1ull << 32) * ((1ull << l) - d)) / d;
  r.m = static_cast<u32>(m + 1);
  r.sh1 = 1;
  r.sh2 = static_cast<u8>(l - 1);
  return r;
}

}  // namespace krevo

// Division by a fixed divisor through a precomputed reciprocal.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct reciprocal_value {
  u32 m;
  u8 sh1, sh2;
};

// The reciprocal record of d (d >= 1).
struct reciprocal_value reciprocal_value(u32 d);

inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
  u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
  return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

}  // namespace krevo

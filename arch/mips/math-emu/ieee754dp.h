// The double members of the library's shared internal routines.
#pragma once
#include "ieee754int.h"

namespace krevo {

// Packs sign, unbiased exponent and a working mantissa (leading bit at most bit 55) into a
// double value, rounding by RM.
inline ieee754dp ieee754dp_format(int s, int e, u64 m, ieee754_fcsr c = ieee754_fcsr()) {
  return ieee754_int::format<ieee754dp>(s, e, m, c);
}
// Quietens a signalling double NaN, raising invalid.
inline ieee754dp ieee754dp_nanxcpt(ieee754dp x, ieee754_fcsr c = ieee754_fcsr()) { return ieee754_int::nanxcpt(x, c); }
// A double working mantissa with RM's rounding increment applied.
inline u64 ieee754dp_get_rounding(int s, u64 m, ieee754_fcsr c = ieee754_fcsr()) {
  return ieee754_int::get_rounding<ieee754dp>(s, m, c);
}

}  // namespace krevo

// The single members of the library's shared internal routines.
#pragma once
#include "ieee754int.h"

namespace krevo {

// Packs sign, unbiased exponent and a working mantissa (leading bit at most bit 26) into a
// single value, rounding by RM.
inline ieee754sp ieee754sp_format(int s, int e, u32 m, ieee754_fcsr c = ieee754_fcsr()) {
  return ieee754_int::format<ieee754sp>(s, e, m, c);
}
// Quietens a signalling single NaN, raising invalid.
inline ieee754sp ieee754sp_nanxcpt(ieee754sp x, ieee754_fcsr c = ieee754_fcsr()) { return ieee754_int::nanxcpt(x, c); }
// A single working mantissa with RM's rounding increment applied.
inline u32 ieee754sp_get_rounding(int s, u32 m, ieee754_fcsr c = ieee754_fcsr()) {
  return ieee754_int::get_rounding<ieee754sp>(s, m, c);
}

}  // namespace krevo

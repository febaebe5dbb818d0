// Packed BCD bytes.
#pragma once
#include <krevo/types.h>

namespace krevo {

unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);

inline unsigned int bcd2bin(unsigned char val) { return _bcd2bin(val); }
inline unsigned char bin2bcd(unsigned int val) { return _bin2bcd(val); }

}  // namespace krevo

// CRC-CCITT with the reflected polynomial 0x8408 (x^16 + x^12 + x^5 + 1).
#pragma once
#include <krevo/crc_table.h>

namespace krevo {

extern const crc_table<u16> crc_ccitt_table;

inline u16 crc_ccitt_byte(u16 crc, u8 c) {
  return static_cast<u16>((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xFF]);
}

// Continues crc over the buffer; no inversion at either end.
u16 crc_ccitt(u16 crc, const void* buffer, size_t len);

}  // namespace krevo

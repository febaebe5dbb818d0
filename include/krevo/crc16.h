// CRC-16 with the reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1).
#pragma once
#include <krevo/crc_table.h>

namespace krevo {

extern const crc_table<u16> crc16_table;

inline u16 crc16_byte(u16 crc, u8 data) {
  return static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ data) & 0xFF]);
}

// Continues crc over the buffer; no inversion at either end.
u16 crc16(u16 crc, const void* buffer, size_t len);

}  // namespace krevo

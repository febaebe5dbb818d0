// CRC-ITU-T: the polynomial 0x1021 (x^16 + x^12 + x^5 + 1), most significant bit first.
#pragma once
#include <krevo/crc_table.h>

namespace krevo {

extern const crc_table<u16> crc_itu_t_table;

inline u16 crc_itu_t_byte(u16 crc, u8 data) {
  return static_cast<u16>(static_cast<u16>(crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xFF]);
}

// Continues crc over the buffer; no inversion at either end.
u16 crc_itu_t(u16 crc, const void* buffer, size_t len);

}  // namespace krevo

// CRC-16 (reflected 0xA001), byte at a time.
#include <krevo/crc16.h>

namespace krevo {

constexpr crc_table<u16> crc16_table = make_reflected_crc_table<u16>(0xA001);

u16 crc16(u16 crc, const void* buffer, size_t len) {
  auto* p = static_cast<const u8*>(buffer);
  while (len--) crc = crc16_byte(crc, *p++);
  return crc;
}

}  // namespace krevo

// CRC-CCITT (reflected 0x8408), byte at a time.
#include <krevo/crc-ccitt.h>

namespace krevo {

constexpr crc_table<u16> crc_ccitt_table = make_reflected_crc_table<u16>(0x8408);

u16 crc_ccitt(u16 crc, const void* buffer, size_t len) {
  auto* p = static_cast<const u8*>(buffer);
  while (len--) crc = crc_ccitt_byte(crc, *p++);
  return crc;
}

}  // namespace krevo

// CRC-ITU-T (0x1021, most significant bit first), byte at a time.
#include <krevo/crc-itu-t.h>

namespace krevo {

constexpr crc_table<u16> crc_itu_t_table = make_msb_crc_table<u16>(0x1021);

u16 crc_itu_t(u16 crc, const void* buffer, size_t len) {
  auto* p = static_cast<const u8*>(buffer);
  while (len--) crc = crc_itu_t_byte(crc, *p++);
  return crc;
}

}  // namespace krevo

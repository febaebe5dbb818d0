// CRC-32 (reflected 0xEDB88320 and most-significant-bit-first 0x04C11DB7) and CRC-32C
// (reflected Castagnoli 0x82F63B78). Every routine continues the running value it is
// given; none inverts at the start or the end.
#pragma once
#include <krevo/types.h>

namespace krevo {

u32 crc32_le(u32 crc, const void* buffer, size_t len);
u32 crc32_be(u32 crc, const void* buffer, size_t len);
u32 __crc32c_le(u32 crc, const void* buffer, size_t len);

// The CRC multiplied by x^(8 * len) modulo the polynomial: the value that appending len
// zero bytes would give. The CRC of A followed by B is shift(crc(A), len(B)) ^ crc(B),
// with B's CRC started at 0.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

inline u32 crc32(u32 crc, const void* buffer, size_t len) { return crc32_le(crc, buffer, len); }

}  // namespace krevo

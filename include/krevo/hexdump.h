// Hexadecimal digits, conversion between hexadecimal text and bytes, and hex dumps.
#pragma once
#include <krevo/types.h>

namespace krevo {

// The digit tables of the formatting engine.
extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }
// Writes the two digits of byte and returns the position after them.
inline char* hex_byte_pack(char* buf, u8 byte) {
  *buf++ = hex_asc_hi(byte);
  *buf++ = hex_asc_lo(byte);
  return buf;
}
inline char* hex_byte_pack_upper(char* buf, u8 byte) {
  *buf++ = hex_asc_upper_hi(byte);
  *buf++ = hex_asc_upper_lo(byte);
  return buf;
}

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_to_bin(char ch);
// Converts count pairs of digits into bytes: 0, or -1 at the first bad pair.
[[nodiscard]] int hex2bin(u8* dst, const char* src, size_t count);
// Writes 2 * count lower-case digits (no NUL); returns the position after them.
char* bin2hex(char* dst, const void* src, size_t count);

enum { DUMP_PREFIX_NONE, DUMP_PREFIX_ADDRESS, DUMP_PREFIX_OFFSET };

// Formats one row (16 or 32 bytes) into linebuf; returns its length, or the length the
// whole row needs when linebuf is too short.
int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii);
// Logs buf row by row with the level, the prefix and the row's address or offset.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len);

}  // namespace krevo

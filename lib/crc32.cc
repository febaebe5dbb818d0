// CRC-32 and CRC-32C, slice-by-8: eight 1 KB tables per polynomial let the inner loop
// take eight bytes per step.
#include <krevo/compiler.h>
#include <krevo/crc32.h>
#include <krevo/crc_table.h>

namespace krevo {

namespace {

constexpr u32 CRC32_POLY_LE = 0xEDB88320u;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78u;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7u;

struct slice8_tables {
  u32 t[8][256];
};

// Row 0 is the byte table; row j entry i = (row j-1 entry i >> 8) ^ row 0 entry (row j-1
// entry i & 0xFF): the CRC of byte i followed by j zero bytes.
constexpr slice8_tables make_le_tables(u32 poly) {
  slice8_tables s{};
  crc_table<u32> row0 = make_reflected_crc_table<u32>(poly);
  for (unsigned i = 0; i < 256; i++) s.t[0][i] = row0[i];
  for (unsigned j = 1; j < 8; j++)
    for (unsigned i = 0; i < 256; i++)
      s.t[j][i] = (s.t[j - 1][i] >> 8) ^ s.t[0][s.t[j - 1][i] & 0xFF];
  return s;
}

constexpr u32 bswap32(u32 x) { return __builtin_bswap32(x); }

// The most-significant-bit-first tables, each entry stored byte-swapped so that the
// little-endian inner loop serves this CRC too.
constexpr slice8_tables make_be_tables(u32 poly) {
  u32 plain[8][256] = {};
  crc_table<u32> row0 = make_msb_crc_table<u32>(poly);
  for (unsigned i = 0; i < 256; i++) plain[0][i] = row0[i];
  for (unsigned j = 1; j < 8; j++)
    for (unsigned i = 0; i < 256; i++)
      plain[j][i] = (plain[j - 1][i] << 8) ^ plain[0][plain[j - 1][i] >> 24];
  slice8_tables s{};
  for (unsigned j = 0; j < 8; j++)
    for (unsigned i = 0; i < 256; i++) s.t[j][i] = bswap32(plain[j][i]);
  return s;
}

alignas(64) constexpr slice8_tables crc32table_le = make_le_tables(CRC32_POLY_LE);
alignas(64) constexpr slice8_tables crc32ctable_le = make_le_tables(CRC32C_POLY_LE);
alignas(64) constexpr slice8_tables crc32table_be = make_be_tables(CRC32_POLY_BE);

static_assert(crc32table_le.t[0][1] == 0x77073096u && crc32table_le.t[0][255] == 0x2D02EF8Du);
static_assert(crc32ctable_le.t[0][1] == 0xF26B8303u);
static_assert(crc32table_be.t[0][1] == bswap32(0x04C11DB7u));

__always_inline u32 load_le32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;  // the box is little-endian
}

__always_inline u32 crc32_body(u32 crc, const u8* p, size_t len, const slice8_tables& tab) {
  const auto& t = tab.t;
  while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    len--;
  }
  for (size_t n = len >> 3; n; n--, p += 8) {
    u32 q = crc ^ load_le32(p);
    u32 w = load_le32(p + 4);
    crc = t[7][q & 0xFF] ^ t[6][(q >> 8) & 0xFF] ^ t[5][(q >> 16) & 0xFF] ^ t[4][q >> 24] ^
          t[3][w & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[1][(w >> 16) & 0xFF] ^ t[0][w >> 24];
  }
  for (len &= 7; len; len--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

// x * y in GF(2) modulo the reflected polynomial.
u32 gf2_multiply(u32 x, u32 y, u32 poly) {
  u32 product = (x & 1) ? y : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ ((product & 1) ? poly : 0);
    x >>= 1;
    if (x & 1) product ^= y;
  }
  return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly) {
  for (unsigned i = 0; i < 8 * (len & 3); i++) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  size_t n = len >> 2;
  u32 power = poly;  // x^32 modulo the polynomial, reflected
  while (n) {
    if (n & 1) crc = gf2_multiply(crc, power, poly);
    n >>= 1;
    if (n) power = gf2_multiply(power, power, poly);
  }
  return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const void* buffer, size_t len) {
  return crc32_body(crc, static_cast<const u8*>(buffer), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void* buffer, size_t len) {
  return crc32_body(crc, static_cast<const u8*>(buffer), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void* buffer, size_t len) {
  return bswap32(crc32_body(bswap32(crc), static_cast<const u8*>(buffer), len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }

}  // namespace krevo

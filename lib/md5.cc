// The MD5 compression function (64 steps in four rounds).
#include <krevo/cryptohash.h>

namespace krevo {

namespace {

constexpr u32 K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr u32 rol32(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Message word of step i: i in round 1, 5i + 1, 3i + 5 and 7i (mod 16) in rounds 2-4.
constexpr unsigned word_of(unsigned i) {
  unsigned r = i / 16;
  return r == 0 ? i : r == 1 ? (5 * i + 1) % 16 : r == 2 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

}  // namespace

void md5_transform(u32* hash, const u32* in) {
  u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
#pragma GCC unroll 64
  for (unsigned i = 0; i < 64; i++) {
    u32 f;
    switch (i / 16) {
      case 0: f = d ^ (b & (c ^ d)); break;
      case 1: f = c ^ (d & (b ^ c)); break;
      case 2: f = b ^ c ^ d; break;
      default: f = c ^ (b | ~d); break;
    }
    u32 t = d;
    d = c;
    c = b;
    b = b + rol32(a + f + K[i] + in[word_of(i)], SHIFT[i / 16][i % 4]);
    a = t;
  }
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
}

}  // namespace krevo

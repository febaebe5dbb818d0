// The SHA-1 compression function, with the message schedule in a rolling 16-word window.
#include <krevo/cryptohash.h>

namespace krevo {

namespace {

constexpr u32 rol32(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline u32 load_be32(const char* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return __builtin_bswap32(v);  // the box is little-endian
}

}  // namespace

void sha_init(u32* digest) {
  digest[0] = 0x67452301u;
  digest[1] = 0xEFCDAB89u;
  digest[2] = 0x98BADCFEu;
  digest[3] = 0x10325476u;
  digest[4] = 0xC3D2E1F0u;
}

void sha_transform(u32* digest, const char* data, u32* W) {
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
#pragma GCC unroll 80
  for (unsigned t = 0; t < 80; t++) {
    u32 w;
    if (t < 16) {
      w = load_be32(data + 4 * t);
    } else {
      w = rol32(W[(t + 13) & 15] ^ W[(t + 8) & 15] ^ W[(t + 2) & 15] ^ W[t & 15], 1);
    }
    W[t & 15] = w;
    u32 f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    u32 tmp = rol32(a, 5) + f + e + k + w;
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = tmp;
  }
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}

}  // namespace krevo

// Half-MD4: MD4's round functions over an eight-word block, for directory-name hashing.
#include <krevo/cryptohash.h>

namespace krevo {

namespace {

constexpr u32 rol32(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K2 = 0x5A827999u, K3 = 0x6ED9EBA1u;

template <u32 (*f)(u32, u32, u32)>
inline void R(u32& p, u32 q, u32 r, u32 s, u32 word, u32 k, unsigned n) {
  p = rol32(p + f(q, r, s) + word + k, n);
}

}  // namespace

u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  R<F>(a, b, c, d, in[0], 0, 3);
  R<F>(d, a, b, c, in[1], 0, 7);
  R<F>(c, d, a, b, in[2], 0, 11);
  R<F>(b, c, d, a, in[3], 0, 19);
  R<F>(a, b, c, d, in[4], 0, 3);
  R<F>(d, a, b, c, in[5], 0, 7);
  R<F>(c, d, a, b, in[6], 0, 11);
  R<F>(b, c, d, a, in[7], 0, 19);

  R<G>(a, b, c, d, in[1], K2, 3);
  R<G>(d, a, b, c, in[3], K2, 5);
  R<G>(c, d, a, b, in[5], K2, 9);
  R<G>(b, c, d, a, in[7], K2, 13);
  R<G>(a, b, c, d, in[0], K2, 3);
  R<G>(d, a, b, c, in[2], K2, 5);
  R<G>(c, d, a, b, in[4], K2, 9);
  R<G>(b, c, d, a, in[6], K2, 13);

  R<H>(a, b, c, d, in[3], K3, 3);
  R<H>(d, a, b, c, in[7], K3, 9);
  R<H>(c, d, a, b, in[2], K3, 11);
  R<H>(b, c, d, a, in[6], K3, 15);
  R<H>(a, b, c, d, in[1], K3, 3);
  R<H>(d, a, b, c, in[5], K3, 9);
  R<H>(c, d, a, b, in[0], K3, 11);
  R<H>(b, c, d, a, in[4], K3, 15);

  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}

}  // namespace krevo

// The digest and stream-cipher block functions against published vectors and the
// host's sha1sum and md5sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <krevo/chacha20.h>
#include <krevo/cryptohash.h>

#include "host_command.h"
#include "krevo_test.h"

namespace {

using krevo_test::kvector;

// Merkle-Damgard padding, in kernel memory: the message, 0x80, zeros, and the bit
// length (big-endian for SHA-1, little-endian for MD5) in the last 8 bytes of the last
// block.
kvector<unsigned char> pad(const std::string& m, bool big_endian) {
  kvector<unsigned char> v(m.begin(), m.end());
  uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
  v.push_back(0x80);
  while (v.size() % 64 != 56) v.push_back(0);
  for (int i = 0; i < 8; i++)
    v.push_back(static_cast<unsigned char>(bits >> (big_endian ? 56 - 8 * i : 8 * i)));
  return v;
}

// In kernel context: the state and workspace are locals on the kernel stack.
std::string sha1_hex(const std::string& m) {
  auto v = pad(m, true);
  uint32_t h[krevo::SHA_DIGEST_WORDS], w[krevo::SHA_WORKSPACE_WORDS];
  krevo::sha_init(h);
  for (size_t i = 0; i < v.size(); i += 64)
    krevo::sha_transform(h, reinterpret_cast<const char*>(v.data() + i), w);
  char out[41];
  for (int i = 0; i < 5; i++) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return out;
}

std::string md5_hex(const std::string& m) {
  auto v = pad(m, false);
  uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  for (size_t i = 0; i < v.size(); i += 64) {
    uint32_t block[16];
    std::memcpy(block, v.data() + i, 64);
    krevo::md5_transform(h, block);
  }
  char out[33];
  for (int i = 0; i < 16; i++) std::snprintf(out + 2 * i, 3, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

std::string host_digest(const char* tool, const std::string& m) {
  std::string s = krevo_test::host_tool_output(tool, m);
  return s.substr(0, s.find(' '));
}

KERNEL_TEST(Digest, Sha1PublishedVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

KERNEL_TEST(Digest, Md5PublishedVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

// The host tools run from the test's host thread; the digests in kernel context.
TEST(Digest, LongMessagesMatchHostTools) {
  std::mt19937 g(10);
  std::string m(5000, '\0');
  for (auto& c : m) c = static_cast<char>(g());
  const std::string sha1_want = host_digest("sha1sum", m), md5_want = host_digest("md5sum", m);
  krevo_test::KernelEnv env;
  env.run([&] {
    EXPECT_EQ(sha1_hex(m), sha1_want);
    EXPECT_EQ(md5_hex(m), md5_want);
  });
}

KERNEL_TEST(Digest, Sha1ReadsUnalignedBlocks) {
  auto v = pad("abc", true);
  kvector<unsigned char> shifted(v.size() + 1);
  std::memcpy(shifted.data() + 1, v.data(), v.size());
  uint32_t h[5], w[16];
  krevo::sha_init(h);
  krevo::sha_transform(h, reinterpret_cast<const char*>(shifted.data() + 1), w);
  EXPECT_EQ(h[0], 0xA9993E36u);
  EXPECT_EQ(h[4], 0x9CD0D89Du);
}

KERNEL_TEST(Digest, HalfMd4ReturnsNewSecondWord) {
  uint32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t a[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  uint32_t b[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  uint32_t r = krevo::half_md4_transform(a, in);
  EXPECT_EQ(r, a[1]);
  EXPECT_EQ(krevo::half_md4_transform(b, in), r);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  in[7] ^= 1;
  uint32_t c[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  EXPECT_NE(krevo::half_md4_transform(c, in), r);
}

// The block-function test of RFC 7539 (section 2.3.2).
KERNEL_TEST(Digest, ChaCha20BlockVector) {
  uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                        0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                        0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                        0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const unsigned char want[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  unsigned char out[64];
  krevo::chacha20_block(state, out);
  EXPECT_EQ(std::memcmp(out, want, 64), 0);
  EXPECT_EQ(state[12], 2u);
  EXPECT_EQ(state[13], 0x09000000u);
  // The all-zero key and nonce: the first block of the published key stream.
  uint32_t zero[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  krevo::chacha20_block(zero, out);
  const unsigned char head[8] = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90};
  EXPECT_EQ(std::memcmp(out, head, 8), 0);
  // The counter wraps without carrying into word 13.
  zero[12] = 0xFFFFFFFFu;
  krevo::chacha20_block(zero, out);
  EXPECT_EQ(zero[12], 0u);
  EXPECT_EQ(zero[13], 0u);
}

}  // namespace

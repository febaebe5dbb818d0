// CRC-16, CRC-CCITT, CRC-ITU-T, CRC-32 (both bit orders) and CRC-32C: check values,
// zlib's CRC-32 and the POSIX cksum tool as references, and CRC combination by shifting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <krevo/crc-ccitt.h>
#include <krevo/crc-itu-t.h>
#include <krevo/crc16.h>
#include <krevo/crc32.h>
#include <krevo/vmalloc.h>

#include "host_command.h"
#include "krevo_test.h"

namespace {

using krevo_test::kvector;

const char kCheck[] = "123456789";

kvector<unsigned char> random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  kvector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(g());
  return v;
}

KERNEL_TEST(Crc, CheckValues) {
  EXPECT_EQ(~krevo::crc32_le(~0u, kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(~krevo::__crc32c_le(~0u, kCheck, 9), 0xE3069283u);
  EXPECT_EQ(~krevo::crc32_be(~0u, kCheck, 9), 0xFC891918u);
  EXPECT_EQ(krevo::crc16(0, kCheck, 9), 0xBB3D);
  EXPECT_EQ(krevo::crc_itu_t(0, kCheck, 9), 0x31C3);
  EXPECT_EQ(krevo::crc_ccitt(0, kCheck, 9), 0x2189);
  // No inversion inside: an empty buffer returns the running value.
  EXPECT_EQ(krevo::crc32_le(0x12345678u, kCheck, 0), 0x12345678u);
  EXPECT_EQ(krevo::crc32_be(0x12345678u, kCheck, 0), 0x12345678u);
}

KERNEL_TEST(Crc, Crc32cIscsiVectors) {
  // The CRC-32C examples published with iSCSI (RFC 3720).
  unsigned char zeros[32] = {}, ones[32], up[32], down[32];
  for (int i = 0; i < 32; i++) {
    ones[i] = 0xFF;
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  EXPECT_EQ(~krevo::__crc32c_le(~0u, zeros, 32), 0x8A9136AAu);
  EXPECT_EQ(~krevo::__crc32c_le(~0u, ones, 32), 0x62A8AB43u);
  EXPECT_EQ(~krevo::__crc32c_le(~0u, up, 32), 0x46DD794Eu);
  EXPECT_EQ(~krevo::__crc32c_le(~0u, down, 32), 0x113FDB5Cu);
}

// Every start alignment and every length around the 8-byte step, against zlib.
KERNEL_TEST(Crc, Crc32LeMatchesZlibAtEveryAlignment) {
  auto data = random_bytes(4096 + 16, 1);
  for (size_t off = 0; off < 8; off++)
    for (size_t len = 0; len < 70; len++) {
      u_long want = crc32(0, data.data() + off, static_cast<uInt>(len));
      ASSERT_EQ(~krevo::crc32_le(~0u, data.data() + off, len), want) << off << " " << len;
    }
  EXPECT_EQ(~krevo::crc32_le(~0u, data.data() + 3, 4096), crc32(0, data.data() + 3, 4096));
}

// Bitwise definitions of the other two 32-bit CRCs for the alignment sweep.
uint32_t bitwise_crc32c(uint32_t crc, const unsigned char* p, size_t n) {
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
  }
  return crc;
}
uint32_t bitwise_crc32_be(uint32_t crc, const unsigned char* p, size_t n) {
  while (n--) {
    crc ^= static_cast<uint32_t>(*p++) << 24;
    for (int k = 0; k < 8; k++) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0);
  }
  return crc;
}

KERNEL_TEST(Crc, Crc32cAndBeAtEveryAlignment) {
  auto data = random_bytes(256, 2);
  for (size_t off = 0; off < 8; off++)
    for (size_t len : {0u, 1u, 3u, 5u, 7u, 8u, 9u, 13u, 16u, 31u, 64u, 100u, 200u}) {
      const unsigned char* p = data.data() + off;
      ASSERT_EQ(krevo::__crc32c_le(0x1234567u, p, len), bitwise_crc32c(0x1234567u, p, len));
      ASSERT_EQ(krevo::crc32_be(0x89ABCDEu, p, len), bitwise_crc32_be(0x89ABCDEu, p, len));
    }
}

// POSIX cksum: the MSB-first CRC-32 from 0 over the data and then its length (least
// significant byte first, only as many bytes as it needs), inverted.
// The tool runs from the test's host thread; the CRC in kernel context.
TEST(Crc, Crc32BeMatchesCksumTool) {
  auto data = random_bytes(1000, 3);
  std::istringstream out(
      krevo_test::host_tool_output("cksum", std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  unsigned long want = 0, size = 0;
  ASSERT_TRUE(out >> want >> size);
  krevo_test::KernelEnv env;
  env.run([&] {
    uint32_t crc = krevo::crc32_be(0, data.data(), data.size());
    for (size_t n = data.size(); n; n >>= 8) {
      unsigned char b = static_cast<unsigned char>(n);
      crc = krevo::crc32_be(crc, &b, 1);
    }
    EXPECT_EQ(~crc, want);
  });
}

KERNEL_TEST(Crc, ShiftCombinesPieces) {
  auto data = random_bytes(300, 4);
  uint32_t whole = krevo::crc32_le(~0u, data.data(), data.size());
  uint32_t whole_c = krevo::__crc32c_le(~0u, data.data(), data.size());
  for (size_t cut = 0; cut <= data.size(); cut++) {
    size_t rest = data.size() - cut;
    uint32_t a = krevo::crc32_le(~0u, data.data(), cut);
    uint32_t b = krevo::crc32_le(0, data.data() + cut, rest);
    ASSERT_EQ(krevo::crc32_le_shift(a, rest) ^ b, whole) << cut;
    uint32_t ac = krevo::__crc32c_le(~0u, data.data(), cut);
    uint32_t bc = krevo::__crc32c_le(0, data.data() + cut, rest);
    ASSERT_EQ(krevo::__crc32c_le_shift(ac, rest) ^ bc, whole_c) << cut;
  }
  EXPECT_EQ(krevo::crc32_le_shift(0xDEADBEEFu, 0), 0xDEADBEEFu);
  // zlib's combination of finished CRCs over a long second piece agrees.
  constexpr size_t kZeros = 1 << 20;
  auto* zeros = static_cast<unsigned char*>(krevo::vzalloc(kZeros));
  ASSERT_NE(zeros, nullptr);
  uint32_t a = krevo::crc32_le(~0u, data.data(), 100);
  uint32_t b = krevo::crc32_le(0, zeros, kZeros);
  EXPECT_EQ(~(krevo::crc32_le_shift(a, kZeros) ^ b),
            crc32_combine(~a, crc32(0, zeros, static_cast<uInt>(kZeros)), static_cast<z_off_t>(kZeros)));
  krevo::vfree(zeros);
}

}  // namespace

// The Internet checksum primitives: exact 32-bit partial sums (lane placement for odd
// lengths and starts), the folded sum against the 16-bit definition, and the copying
// form.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <krevo/checksum.h>
#include <krevo/vmalloc.h>

#include "krevo_test.h"

namespace {

using krevo_test::kvector;

// A step-by-step transcription of the summing rules, addition by addition, as the
// reference for the exact 32-bit results.
struct Acc {
  uint32_t v = 0;
  void add(uint32_t x) {
    uint64_t s = static_cast<uint64_t>(v) + x;
    v = static_cast<uint32_t>(s) + static_cast<uint32_t>(s >> 32);
  }
};
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t swap_halves(uint32_t a) { return ((a & 0x00FF00FFu) << 8) | ((a >> 8) & 0x00FF00FFu); }

void chunk16(Acc& acc, const unsigned char* p) {
  Acc x, y;
  x.add(le32(p));
  x.add(le32(p + 4));
  y.add(le32(p + 8));
  y.add(le32(p + 12));
  acc.add(x.v);
  acc.add(y.v);
}

uint32_t ref_csum_partial(const unsigned char* p, size_t len, uint32_t sum) {
  Acc acc;
  bool odd = false;
  size_t t = len;
  if (len >= 8) {
    if (reinterpret_cast<uintptr_t>(p) & 1) {
      odd = true;
      acc.add(static_cast<uint32_t>(*p++) << 8);
      len--;
    }
    if (reinterpret_cast<uintptr_t>(p) & 2) {
      acc.add(le16(p));
      p += 2;
      len -= 2;
    }
    if (len < 56) {
      for (size_t i = 0; i < len / 4; i++, p += 4) acc.add(le32(p));
      t = len & 3;
    } else {
      if (reinterpret_cast<uintptr_t>(p) & 4) { acc.add(le32(p)); p += 4; len -= 4; }
      if (reinterpret_cast<uintptr_t>(p) & 8) { acc.add(le32(p)); acc.add(le32(p + 4)); p += 8; len -= 8; }
      if (reinterpret_cast<uintptr_t>(p) & 16) { chunk16(acc, p); p += 16; len -= 16; }
      for (; len >= 128; len -= 128, p += 128)
        for (int c = 0; c < 8; c++) chunk16(acc, p + 16 * c);
      if (len & 64) { for (int c = 0; c < 4; c++) chunk16(acc, p + 16 * c); p += 64; }
      if (len & 32) { for (int c = 0; c < 2; c++) chunk16(acc, p + 16 * c); p += 32; }
      for (size_t i = 0; i < (len & 0x1C) / 4; i++, p += 4) acc.add(le32(p));
      t = len & 3;
    }
  }
  if (t & 4) { acc.add(le32(p)); p += 4; }
  uint32_t x = 0;
  if (t & 2) { x = le16(p); p += 2; }
  x <<= 16;
  if (t & 1) x |= *p;
  acc.add(x);
  if (odd) acc.v = swap_halves(acc.v);
  acc.add(sum);
  return acc.v;
}

uint32_t ref_copy_sum(const unsigned char* src, uintptr_t dst_addr, size_t len, uint32_t sum) {
  Acc acc;
  if (len < 4) {
    uint32_t x = 0;
    for (size_t i = 0; i < len; i++) x += static_cast<uint32_t>(src[i]) << (8 * i);
    acc.add(x);
    acc.add(sum);
    return acc.v;
  }
  bool odd = dst_addr & 1;
  unsigned mis = dst_addr & 3;
  if (mis) {
    uint32_t w = le32(src);
    acc.add(w << (8 * mis));
    src += 4 - mis;
    len -= 4 - mis;
  }
  for (; len >= 4; len -= 4, src += 4) acc.add(le32(src));
  uint32_t x = 0;
  for (size_t i = 0; i < len; i++) x += static_cast<uint32_t>(src[i]) << (8 * i);
  acc.add(x);
  if (odd) acc.v = swap_halves(acc.v);
  acc.add(sum);
  return acc.v;
}

// The 16-bit ones'-complement sum of little-endian words from the first byte.
uint16_t fold(uint32_t s) {
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}
uint16_t definition16(const unsigned char* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += p[i] | p[i + 1] << 8;
  if (n & 1) s += p[n - 1];
  return fold(s);
}

void fill_random(unsigned char* p, size_t n, unsigned seed) {
  std::mt19937 g(seed);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(g());
}
kvector<unsigned char> random_bytes(size_t n, unsigned seed) {
  kvector<unsigned char> v(n);
  fill_random(v.data(), n, seed);
  return v;
}

KERNEL_TEST(Csum, EdgeValues) {
  alignas(8) unsigned char b[8] = {0x01, 0x02, 0x03, 0, 0, 0, 0, 0};
  EXPECT_EQ(krevo::csum_partial(b, 0, 0x1234u), 0x1234u);
  EXPECT_EQ(krevo::csum_partial(b, 2, 0), 0x02010000u);
  EXPECT_EQ(krevo::csum_partial(b, 3, 0), 0x02010003u);
  unsigned char ff = 0xFF;
  EXPECT_EQ(krevo::csum_partial(&ff, 1, 0), 0xFFu);
  // End-around carry: 0xFFFFFFFF + 1 is 1.
  alignas(4) unsigned char one[4] = {1, 0, 0, 0};
  EXPECT_EQ(krevo::csum_partial(one, 4, 0xFFFFFFFFu), 1u);
  alignas(4) unsigned char max[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(krevo::csum_partial(max, 8, 0), 0xFFFFFFFFu);
}

// The exact partial sums for every start alignment and length up to past two 128-byte
// rounds, and the folded sum against the definition.
KERNEL_TEST(Csum, ExactPartialSumsAtEveryAlignment) {
  auto data = random_bytes(1200, 5);
  std::mt19937 g(6);
  for (size_t off = 0; off < 32; off++)
    for (size_t len = 0; len < 330; len++) {
      const unsigned char* p = data.data() + off;
      uint32_t sum = len % 3 ? static_cast<uint32_t>(g()) : 0;
      uint32_t got = krevo::csum_partial(p, static_cast<int>(len), sum);
      ASSERT_EQ(got, ref_csum_partial(p, len, sum)) << "off " << off << " len " << len;
    }
  for (size_t off = 0; off < 4; off++) {
    const unsigned char* p = data.data() + off;
    EXPECT_EQ(fold(krevo::csum_partial(p, 1100, 0)), definition16(p, 1100));
  }
  // Large buffers (past the vector accumulator's flush) stay exact.
  constexpr size_t kBig = 3u << 20;
  auto* big = static_cast<unsigned char*>(krevo::vmalloc(kBig));
  ASSERT_NE(big, nullptr);
  fill_random(big, kBig, 7);
  for (size_t off : {0u, 1u, 2u, 3u})
    EXPECT_EQ(krevo::csum_partial(big + off, static_cast<int>(kBig - 8), 0), ref_csum_partial(big + off, kBig - 8, 0));
  krevo::vfree(big);
}

KERNEL_TEST(Csum, OddAndEvenStartsFoldAlike) {
  auto data = random_bytes(100, 8);
  kvector<unsigned char> buf(128);
  std::memcpy(buf.data() + 2, data.data(), 100);
  uint16_t even = fold(krevo::csum_partial(buf.data() + 2, 100, 0));
  std::memcpy(buf.data() + 1, data.data(), 100);
  uint16_t odd = fold(krevo::csum_partial(buf.data() + 1, 100, 0));
  EXPECT_EQ(even, odd);
  EXPECT_EQ(even, definition16(data.data(), 100));
}

KERNEL_TEST(Csum, CopyNocheckCopiesAndSumsInDestinationLanes) {
  auto data = random_bytes(400, 9);
  for (size_t soff = 0; soff < 4; soff++)
    for (size_t doff = 0; doff < 4; doff++)
      for (size_t len = 0; len < 150; len++) {
        kvector<unsigned char> dst(len + 8, 0xEE);
        const unsigned char* s = data.data() + soff;
        uint32_t got = krevo::csum_partial_copy_nocheck(s, dst.data() + doff, static_cast<int>(len), 0x5A5A5A5Au);
        ASSERT_EQ(std::memcmp(dst.data() + doff, s, len), 0);
        ASSERT_EQ(dst[doff + len], 0xEE);
        ASSERT_EQ(got, ref_copy_sum(s, reinterpret_cast<uintptr_t>(dst.data() + doff), len, 0x5A5A5A5Au))
            << soff << " " << doff << " " << len;
      }
}

}  // namespace

namespace {

// The three names of the fault-checked copy, on kernel memory (the image's own data is
// at kernel addresses): the same result as the unchecked copy, the error slot untouched.
KERNEL_TEST(Csum, CheckedCopiesOnKernelMemory) {
  using Fn = uint32_t (*)(const void*, void*, int, uint32_t, int*);
  const Fn fns[] = {krevo::__csum_partial_copy_from_user, krevo::__csum_partial_copy_to_user,
                    krevo::__csum_partial_copy_kernel};
  static unsigned char src[300], dst[310], ref[310];
  auto data = random_bytes(sizeof src, 11);
  std::memcpy(src, data.data(), sizeof src);
  for (Fn fn : fns)
    for (size_t doff = 0; doff < 4; doff++)
      for (int len : {0, 1, 3, 4, 5, 64, 255, 299}) {
        std::memset(dst, 0xEE, sizeof dst);
        int err = 12345;
        uint32_t got = fn(src + 1, dst + doff, len, 0x1234u, &err);
        uint32_t want = krevo::csum_partial_copy_nocheck(src + 1, ref + doff, len, 0x1234u);
        ASSERT_EQ(got, want) << doff << " " << len;
        ASSERT_EQ(err, 12345);
        ASSERT_EQ(std::memcmp(dst + doff, src + 1, len), 0);
        ASSERT_EQ(dst[doff + len], 0xEE);
      }
}

}  // namespace

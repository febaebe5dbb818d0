// memcpy, memmove and memset against the host C library, over every small length and
// alignment and a few large ones, with guard bytes around the destination.
// Kernel headers first: the host headers define the errno names as macros. The
// kernel's start-up markers would clash with names in the host headers.
#include "asm/uaccess.h"
#include <krevo/string.h>
#undef __init
#undef __initdata
#undef __exit

#include "krevo_test.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

using krevo_test::kvector;

constexpr int kE2BIG = 7, kEFAULT = 14, kEINVAL = 22, kERANGE = 34;

constexpr size_t kGuard = 16;

kvector<unsigned char> pattern(size_t n, unsigned seed) {
  kvector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>((i * 131 + seed * 17) ^ (i >> 8));
  return v;
}

std::vector<size_t> lengths() {
  std::vector<size_t> l;
  for (size_t n = 0; n <= 140; n++) l.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1023u, 4096u, 4099u, 65536u + 7}) l.push_back(n);
  return l;
}

KERNEL_TEST(Copy, MemcpyMatchesHostForEveryAlignment) {
  auto src = pattern(70000, 1);
  for (size_t n : lengths())
    for (size_t so = 0; so < 4; so++)
      for (size_t d_o = 0; d_o < 4; d_o++) {
        kvector<unsigned char> mine(n + 2 * kGuard + 4, 0xEE), ref = mine;
        void* r = krevo::memcpy(mine.data() + kGuard + d_o, src.data() + so, n);
        std::memcpy(ref.data() + kGuard + d_o, src.data() + so, n);
        ASSERT_EQ(r, mine.data() + kGuard + d_o);
        ASSERT_EQ(mine, ref) << "n " << n << " src+" << so << " dst+" << d_o;
      }
}

KERNEL_TEST(Copy, CopyUserOnKernelMemoryIsMemcpy) {
  auto src = pattern(5000, 2);
  for (size_t n : {0u, 1u, 3u, 4u, 31u, 32u, 33u, 4999u})
    for (size_t off = 0; off < 4; off++) {
      kvector<unsigned char> mine(n + 2 * kGuard, 0xEE), ref = mine;
      EXPECT_EQ(krevo::__copy_user(mine.data() + kGuard + off, src.data(), n), 0u);
      EXPECT_EQ(krevo::__copy_user_inatomic(ref.data() + kGuard + off, src.data(), n), 0u);
      ASSERT_EQ(mine, ref);
      ASSERT_EQ(std::memcmp(mine.data() + kGuard + off, src.data(), n), 0);
    }
}

KERNEL_TEST(Copy, MemmoveOverlapsBothWays) {
  for (size_t n : {0u, 1u, 2u, 10u, 33u, 100u, 1000u})
    for (long shift : {-33L, -5L, -1L, 1L, 4L, 7L, 64L, 2000L}) {
      auto base = pattern(4600, 3);
      auto ref = base;
      unsigned char* s = base.data() + 1500;
      void* r = krevo::memmove(s + shift, s, n);
      std::memmove(ref.data() + 1500 + shift, ref.data() + 1500, n);
      ASSERT_EQ(r, s + shift);
      ASSERT_EQ(base, ref) << "n " << n << " shift " << shift;
    }
  // dst = src + 1 over 10 bytes: a backward copy.
  char b[12] = "0123456789";
  krevo::memmove(b + 1, b, 10);
  EXPECT_EQ(std::memcmp(b, "00123456789", 11), 0);
}

KERNEL_TEST(Copy, MemsetAndBzeroMatchHost) {
  for (size_t n : lengths())
    for (size_t off = 0; off < 4; off++)
      for (int c : {0, 0x5A, 0x1FF, -1}) {
        kvector<unsigned char> mine(n + 2 * kGuard + 4, 0xEE), ref = mine;
        void* r = krevo::memset(mine.data() + kGuard + off, c, n);
        std::memset(ref.data() + kGuard + off, c, n);
        ASSERT_EQ(r, mine.data() + kGuard + off);
        ASSERT_EQ(mine, ref) << "n " << n << " off " << off << " c " << c;
        if (c == 0) {
          kvector<unsigned char> z(n + 2 * kGuard + 4, 0xEE);
          ASSERT_EQ(krevo::__bzero(z.data() + kGuard + off, n), 0u);
          ASSERT_EQ(z, ref);
        }
      }
}

}  // namespace

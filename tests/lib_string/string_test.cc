// The portable string routines and the character classes.
// Kernel headers first: the host headers define the errno names as macros. The
// kernel's start-up markers would clash with names in the host headers.
#include <krevo/ctype.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#undef __init
#undef __initdata
#undef __exit

#include "krevo_test.h"
#include <gtest/gtest.h>
#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr int kE2BIG = 7, kEFAULT = 14, kEINVAL = 22, kERANGE = 34;

KERNEL_TEST(Ctype, TableFollowsLatin1) {
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE(c);
    bool space = (c >= 9 && c <= 13) || c == 32 || c == 160;
    bool upper = (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215);
    bool lower = (c >= 'a' && c <= 'z') || (c >= 223 && c != 247);
    EXPECT_EQ(krevo::isspace(c), space);
    EXPECT_EQ(krevo::isupper(c), upper);
    EXPECT_EQ(krevo::islower(c), lower);
    EXPECT_EQ(krevo::isdigit(c), c >= '0' && c <= '9');
    EXPECT_EQ(krevo::iscntrl(c), c < 32 || c == 127);
    EXPECT_EQ(krevo::isxdigit(c), std::strchr("0123456789abcdefABCDEF", c) != nullptr && c);
    EXPECT_EQ((krevo::_ctype[c] & krevo::_SP) != 0, c == 32 || c == 160);
    EXPECT_EQ(krevo::tolower(c), upper ? c + 32 : c);
    // For ASCII the host's classes agree.
    if (c < 128) {
      EXPECT_EQ(krevo::ispunct(c), std::ispunct(c) != 0);
      EXPECT_EQ(krevo::isalnum(c), std::isalnum(c) != 0);
      EXPECT_EQ(krevo::isprint(c), std::isprint(c) != 0);
    }
  }
}

KERNEL_TEST(String, Strscpy) {
  alignas(4) char d[8];
  alignas(4) static const char abc[8] = "abc";
  alignas(4) static const char abcd[8] = "abcd";
  EXPECT_EQ(krevo::strscpy(d, abc, 4), 3);
  EXPECT_STREQ(d, "abc");
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strscpy(d, abcd, 4), -kE2BIG);
  EXPECT_STREQ(d, "abc");
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strscpy(d, abc, 0), -kE2BIG);
  EXPECT_EQ(d[0], 'Z');
  // An aligned word a, b, NUL, x is stored as a, b, NUL, NUL.
  alignas(4) static const char abx[8] = {'a', 'b', 0, 'x', 'y', 0, 0, 0};
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strscpy(d, abx, 8), 2);
  EXPECT_EQ(std::memcmp(d, "ab\0\0ZZZZ", 8), 0);
  // Unaligned and tail paths.
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strscpy(d + 1, "hello", 7), 5);
  EXPECT_STREQ(d + 1, "hello");
  EXPECT_EQ(krevo::strscpy(d, "hello world", 6), -kE2BIG);
  EXPECT_STREQ(d, "hello");
}

KERNEL_TEST(String, LcpyAndLcat) {
  char d[8];
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strlcpy(d, "hello", 3), 5u);
  EXPECT_STREQ(d, "he");
  std::memset(d, 'Z', sizeof(d));
  EXPECT_EQ(krevo::strlcpy(d, "hello", 0), 5u);
  EXPECT_EQ(d[0], 'Z');
  char c[8] = "ab";
  EXPECT_EQ(krevo::strlcat(c, "cdefgh", 6), 8u);
  EXPECT_STREQ(c, "abcde");
  char n[8] = "ab";
  EXPECT_STREQ(krevo::strncat(n, "cdef", 2), "abcd");
  EXPECT_STREQ(krevo::strncat(n, "xyz", 0), "abcd");
  EXPECT_STREQ(krevo::strcat(n, "e"), "abcde");
}

KERNEL_TEST(String, CaseInsensitiveCompare) {
  EXPECT_EQ(krevo::strcasecmp("Hello", "hELLO"), 0);
  EXPECT_LT(krevo::strcasecmp("abc", "ABD"), 0);
  EXPECT_EQ(krevo::strcasecmp("\xC0", "\xE0"), 0);  // Latin-1 letters fold too
  EXPECT_EQ(krevo::strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(krevo::strncasecmp("a", "b", 0), 0);
  // At a NUL the raw difference is returned.
  EXPECT_EQ(krevo::strncasecmp("A", "", 5), 'A');
  EXPECT_EQ(krevo::strncasecmp("B", "a", 5), 1);
  EXPECT_EQ(krevo::strcmp("\xFF", "a"), 0xFF - 'a');  // unsigned bytes
  EXPECT_EQ(krevo::strncmp("abc", "abd", 2), 0);
}

KERNEL_TEST(String, Searching) {
  const char* s = "hello world";
  EXPECT_EQ(krevo::strchr(s, 'o'), s + 4);
  EXPECT_EQ(krevo::strchr(s, 0), s + 11);
  EXPECT_EQ(krevo::strchr(s, 'z'), nullptr);
  EXPECT_EQ(krevo::strchrnul(s, 'z'), s + 11);
  EXPECT_EQ(krevo::strrchr(s, 'o'), s + 7);
  EXPECT_EQ(krevo::strrchr(s, 0), s + 11);
  EXPECT_EQ(krevo::strnchr(s, 4, 'o'), nullptr);
  EXPECT_EQ(krevo::strnchr(s, 5, 'o'), s + 4);
  EXPECT_EQ(krevo::strspn(s, "leh"), 4u);
  EXPECT_EQ(krevo::strspn(s, ""), 0u);
  EXPECT_EQ(krevo::strcspn(s, " "), 5u);
  EXPECT_EQ(krevo::strpbrk(s, "wr"), s + 6);
  EXPECT_EQ(krevo::strstr(s, "wor"), s + 6);
  EXPECT_EQ(krevo::strstr(s, ""), s);
  EXPECT_EQ(krevo::strstr(s, "worlds"), nullptr);
  EXPECT_EQ(krevo::strnstr(s, "wor", 9), s + 6);
  EXPECT_EQ(krevo::strnstr(s, "wor", 8), nullptr);  // a match must fit in len
  EXPECT_EQ(krevo::strnlen(s, 4), 4u);
  EXPECT_EQ(krevo::strnlen(s, 40), 11u);
  const char* arr[] = {"a", "bc", nullptr, "d"};
  EXPECT_EQ(krevo::match_string(arr, 4, "bc"), 1);
  EXPECT_EQ(krevo::match_string(arr, 4, "d"), -kEINVAL);  // stops at the NULL
  EXPECT_EQ(krevo::match_string(arr, 0, "a"), -kEINVAL);
}

KERNEL_TEST(String, TrimSplitCompare) {
  char t[] = "  a b  ";
  char* r = krevo::strim(t);
  EXPECT_STREQ(r, "a b");
  EXPECT_EQ(r, t + 2);
  char blank[] = " \t\xA0 ";
  EXPECT_STREQ(krevo::strim(blank), "");
  char empty[] = "";
  EXPECT_EQ(krevo::strim(empty), empty);
  EXPECT_STREQ(krevo::skip_spaces("\xA0 x"), "x");

  char f[] = "a,,b";
  char* p = f;
  EXPECT_STREQ(krevo::strsep(&p, ","), "a");
  EXPECT_STREQ(krevo::strsep(&p, ","), "");
  EXPECT_STREQ(krevo::strsep(&p, ","), "b");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(krevo::strsep(&p, ","), nullptr);

  EXPECT_TRUE(krevo::sysfs_streq("on\n", "on"));
  EXPECT_TRUE(krevo::sysfs_streq("on", "on\n"));
  EXPECT_FALSE(krevo::sysfs_streq("on\n\n", "on"));
  EXPECT_FALSE(krevo::sysfs_streq("on", "of"));

  char rep[] = "a.b.c";
  EXPECT_EQ(krevo::strreplace(rep, '.', '/'), rep + 5);
  EXPECT_STREQ(rep, "a/b/c");
}

KERNEL_TEST(Memory, CompareScanAndInverse) {
  EXPECT_EQ(krevo::memcmp("ab\xFF", "ab\x01", 3), 0xFF - 1);
  EXPECT_EQ(krevo::memcmp("a", "b", 0), 0);
  char buf[64];
  std::memset(buf, 7, sizeof(buf));
  EXPECT_EQ(krevo::memscan(buf, 9, 64), buf + 64);
  EXPECT_EQ(krevo::memchr(buf, 9, 64), nullptr);
  buf[50] = 9;
  EXPECT_EQ(krevo::memscan(buf, 9, 64), buf + 50);
  EXPECT_EQ(krevo::memchr(buf, 9, 64), buf + 50);
  // memchr_inv: every length and position across the byte, word and tail paths.
  for (size_t start = 0; start < 8; start++)
    for (size_t len = 0; len + start <= 60; len++) {
      std::memset(buf, 7, sizeof(buf));
      EXPECT_EQ(krevo::memchr_inv(buf + start, 7, len), nullptr);
      for (size_t at = 0; at < len; at += 3) {
        buf[start + at] = 8;
        ASSERT_EQ(krevo::memchr_inv(buf + start, 7, len), buf + start + at) << start << " " << len;
        buf[start + at] = 7;
      }
    }
}

KERNEL_TEST(Memory, ZeroExplicit) {
  char b[5] = "abcd";
  krevo::memzero_explicit(b, 4);
  EXPECT_EQ(std::memcmp(b, "\0\0\0\0", 5), 0);
}

KERNEL_TEST(Memory, AllocatingCopies) {
  char* d = krevo::kstrdup("abc", krevo::GFP_KERNEL);
  EXPECT_STREQ(d, "abc");
  char* n = krevo::kstrndup("abcdef", 2, krevo::GFP_KERNEL);
  EXPECT_STREQ(n, "ab");
  // A string in the image's read-only data is not copied.
  static const char ro[] = "constant";
  EXPECT_EQ(krevo::kstrdup_const(ro, krevo::GFP_KERNEL), ro);
  const char* c = krevo::kstrdup_const(d, krevo::GFP_KERNEL);
  EXPECT_NE(c, d);
  EXPECT_STREQ(c, "abc");
  krevo::kfree_const(c);
  krevo::kfree_const(ro);
  krevo::kfree(d);
  krevo::kfree(n);
}

}  // namespace

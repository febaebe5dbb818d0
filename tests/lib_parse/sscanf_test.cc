// Formatted scanning.
#include <krevo/kernel.h>
#undef __init
#undef __initdata
#undef __exit

#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "krevo_test.h"

// Malformed and unknown conversions are part of what is tested here.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

KERNEL_TEST(Sscanf, Integers) {
  int a = -1, b = -1;
  EXPECT_EQ(krevo::sscanf("1 2", "%d %d", &a, &b), 2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  b = -1;
  EXPECT_EQ(krevo::sscanf("1 x", "%d %d", &a, &b), 1);
  EXPECT_EQ(b, -1);  // arguments after the stop are not touched
  EXPECT_EQ(krevo::sscanf("12345", "%2d%d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 345);
  unsigned x = 0;
  char rest[8] = {};
  EXPECT_EQ(krevo::sscanf("0x1f", "%3x%s", &x, rest), 2);
  EXPECT_EQ(x, 1u);
  EXPECT_STREQ(rest, "f");
  unsigned char hh = 0;
  EXPECT_EQ(krevo::sscanf("1ff", "%hhx", &hh), 1);
  EXPECT_EQ(hh, 0xFF);
  long long ll = 0;
  EXPECT_EQ(krevo::sscanf("-5", "%lld", &ll), 1);
  EXPECT_EQ(ll, -5);
  short h = 0;
  EXPECT_EQ(krevo::sscanf("  -7", "%hd", &h), 1);
  EXPECT_EQ(h, -7);
  int i = 0;
  EXPECT_EQ(krevo::sscanf("0x10 010 10", "%i", &i), 1);
  EXPECT_EQ(i, 16);
  EXPECT_EQ(krevo::sscanf("010", "%i", &i), 1);
  EXPECT_EQ(i, 8);
  EXPECT_EQ(krevo::sscanf("8", "%o", &x), 0);  // not an octal digit
  EXPECT_EQ(krevo::sscanf("-", "%d", &a), 0);
  EXPECT_EQ(krevo::sscanf("", "%d", &a), 0);
  size_t z = 0;
  EXPECT_EQ(krevo::sscanf("99", "%zu", &z), 1);
  EXPECT_EQ(z, 99u);
  // A width of 0 or one that wraps negative in 16 bits stops scanning.
  EXPECT_EQ(krevo::sscanf("5", "%0d", &a), 0);
  EXPECT_EQ(krevo::sscanf("5", "%40000d", &a), 0);
}

KERNEL_TEST(Sscanf, StringsCharsAndSets) {
  char s1[16] = {}, s2[16] = {};
  EXPECT_EQ(krevo::sscanf("   abc def", "%s %s", s1, s2), 2);
  EXPECT_STREQ(s1, "abc");
  EXPECT_STREQ(s2, "def");
  EXPECT_EQ(krevo::sscanf("abcdef", "%3s%s", s1, s2), 2);
  EXPECT_STREQ(s1, "abc");
  EXPECT_STREQ(s2, "def");
  char c[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(krevo::sscanf(" x", "%c", c), 1);
  EXPECT_EQ(c[0], ' ');
  EXPECT_EQ(c[1], 'Z');  // no terminating NUL
  EXPECT_EQ(krevo::sscanf("ab", "%3c", c), 1);  // stops early at the end of the input
  EXPECT_EQ(std::memcmp(c, "abZ", 3), 0);
  EXPECT_EQ(krevo::sscanf("00:0a", "%2[^:]:%2[^:]", s1, s2), 2);
  EXPECT_STREQ(s1, "00");
  EXPECT_STREQ(s2, "0a");
  EXPECT_EQ(krevo::sscanf("abc", "%[abc]", s1), 0);    // a width is required
  EXPECT_EQ(krevo::sscanf("abc", "%5[]", s1), 0);      // empty set
  EXPECT_EQ(krevo::sscanf("abc", "%5[abc", s1), 0);    // no ']'
  EXPECT_EQ(krevo::sscanf("xbc", "%5[abc]", s1), 0);   // the first character must match
  EXPECT_EQ(krevo::sscanf("a-b]", "%5[-ab]", s1), 1);  // '-' is an ordinary member
  EXPECT_STREQ(s1, "a-b");
}

KERNEL_TEST(Sscanf, LiteralsSuppressionAndCount) {
  int a = 0, n = -1;
  EXPECT_EQ(krevo::sscanf("x=5", "x=%d%n", &a, &n), 1);  // %n is not counted
  EXPECT_EQ(a, 5);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(krevo::sscanf("y=5", "x=%d", &a), 0);
  EXPECT_EQ(krevo::sscanf("skip 7", "%*s %d", &a), 1);
  EXPECT_EQ(a, 7);
  char s[8];
  EXPECT_EQ(krevo::sscanf("ab cd", "%*[ab] %s", s), 0);  // suppressed sets are not supported
  EXPECT_EQ(krevo::sscanf("50%", "%d%%", &a), 1);
  EXPECT_EQ(krevo::sscanf("5", "%d%", &a), 1);  // a lone % at the end stops
  EXPECT_EQ(krevo::sscanf("5", "%y", &a), 0);
  EXPECT_EQ(krevo::sscanf("  \t", " %n", &n), 0);
  EXPECT_EQ(n, 3);
}

}  // namespace

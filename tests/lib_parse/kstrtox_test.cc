// Strict number parsing and the lenient readers.
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#undef __init
#undef __initdata
#undef __exit

#include <gtest/gtest.h>
#include <cstdint>
#include <string>

#include "krevo_test.h"

namespace {

constexpr int kEINVAL = 22, kERANGE = 34;

KERNEL_TEST(Kstrtox, UnsignedAndSigned64) {
  struct Case {
    const char* s;
    unsigned base;
    int ull_rv;
    unsigned long long ull;
    int ll_rv;
    long long ll;
  };
  const Case cases[] = {
      {"42\n", 10, 0, 42, 0, 42},
      {"42\n\n", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"42 ", 10, -kEINVAL, 0, -kEINVAL, 0},
      {" 42", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"\n", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"+42", 10, 0, 42, 0, 42},
      {"-0", 10, -kEINVAL, 0, 0, 0},
      {"-42", 0, -kEINVAL, 0, 0, -42},
      {"+-1", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"--1", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"0x1f", 0, 0, 31, 0, 31},
      {"017", 0, 0, 15, 0, 15},
      {"08", 0, -kEINVAL, 0, -kEINVAL, 0},
      {"0x", 0, -kEINVAL, 0, -kEINVAL, 0},
      {"0x", 16, -kEINVAL, 0, -kEINVAL, 0},
      {"ff", 16, 0, 255, 0, 255},
      {"0xFF", 16, 0, 255, 0, 255},
      {"-0x10", 0, -kEINVAL, 0, 0, -16},
      {"-0x10", 16, -kEINVAL, 0, 0, -16},
      {"18446744073709551615", 10, 0, ~0ull, -kERANGE, 0},
      {"18446744073709551616", 10, -kERANGE, 0, -kERANGE, 0},
      {"99999999999999999999999999999999999999999999", 10, -kERANGE, 0, -kERANGE, 0},
      {"ffffffffffffffff", 16, 0, ~0ull, -kERANGE, 0},
      {"10000000000000000", 16, -kERANGE, 0, -kERANGE, 0},
      {"9223372036854775807", 10, 0, 9223372036854775807ull, 0, 9223372036854775807ll},
      {"9223372036854775808", 10, 0, 9223372036854775808ull, -kERANGE, 0},
      {"-9223372036854775808", 10, -kEINVAL, 0, 0, static_cast<long long>(0x8000000000000000ull)},
      {"-9223372036854775809", 10, -kEINVAL, 0, -kERANGE, 0},
      {"12a", 10, -kEINVAL, 0, -kEINVAL, 0},
      {"1z", 36, -kEINVAL, 0, -kEINVAL, 0},  // only 0-9 and a-f are digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    unsigned long long u = 777;
    long long l = 777;
    EXPECT_EQ(krevo::kstrtoull(c.s, c.base, &u), c.ull_rv);
    EXPECT_EQ(u, c.ull_rv ? 777 : c.ull);  // left alone on failure
    EXPECT_EQ(krevo::kstrtoll(c.s, c.base, &l), c.ll_rv);
    EXPECT_EQ(l, c.ll_rv ? 777 : c.ll);
  }
}

KERNEL_TEST(Kstrtox, NarrowForms) {
  unsigned int ui;
  int i;
  krevo::u16 u16;
  krevo::s16 s16;
  krevo::u8 u8;
  krevo::s8 s8;
  unsigned long ul;
  long l;
  EXPECT_EQ(krevo::kstrtouint("4294967295", 10, &ui), 0);
  EXPECT_EQ(ui, 4294967295u);
  EXPECT_EQ(krevo::kstrtouint("4294967296", 10, &ui), -kERANGE);
  EXPECT_EQ(krevo::kstrtoul("4294967296", 10, &ul), -kERANGE);
  EXPECT_EQ(krevo::kstrtoint("-2147483648", 10, &i), 0);
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(krevo::kstrtoint("2147483648", 10, &i), -kERANGE);
  EXPECT_EQ(krevo::kstrtol("-2147483649", 10, &l), -kERANGE);
  EXPECT_EQ(krevo::kstrtou16("65535", 10, &u16), 0);
  EXPECT_EQ(krevo::kstrtou16("65536", 10, &u16), -kERANGE);
  EXPECT_EQ(krevo::kstrtos16("-32768", 10, &s16), 0);
  EXPECT_EQ(krevo::kstrtos16("32768", 10, &s16), -kERANGE);
  EXPECT_EQ(krevo::kstrtou8("255", 10, &u8), 0);
  EXPECT_EQ(krevo::kstrtou8("256", 10, &u8), -kERANGE);
  EXPECT_EQ(krevo::kstrtou8("-1", 10, &u8), -kEINVAL);
  EXPECT_EQ(krevo::kstrtos8("-128", 10, &s8), 0);
  EXPECT_EQ(s8, -128);
  EXPECT_EQ(krevo::kstrtos8("128", 10, &s8), -kERANGE);
}

KERNEL_TEST(Kstrtox, Bool) {
  struct Case {
    const char* s;
    int rv;
    bool v;
  };
  const Case cases[] = {{"y", 0, true},   {"Yes", 0, true}, {"1", 0, true},   {"n", 0, false},
                        {"No", 0, false}, {"0", 0, false},  {"on", 0, true},  {"oN", 0, true},
                        {"of", 0, false}, {"OFF", 0, false}, {"o", -kEINVAL, false},
                        {"x", -kEINVAL, false}, {"", -kEINVAL, false}, {"1junk", 0, true}};
  for (const Case& c : cases) {
    bool b = !c.v;
    EXPECT_EQ(krevo::kstrtobool(c.s, &b), c.rv) << c.s;
    if (!c.rv) {
      EXPECT_EQ(b, c.v) << c.s;
    }
  }
  bool b;
  EXPECT_EQ(krevo::kstrtobool(nullptr, &b), -kEINVAL);
}

KERNEL_TEST(SimpleStrto, StopWhereTheDigitsStop) {
  char* end;
  const char* s = "0x";
  EXPECT_EQ(krevo::simple_strtoul(s, &end, 16), 0u);
  EXPECT_EQ(end, s + 2);  // past the prefix, though no digit follows
  s = "12abc";
  EXPECT_EQ(krevo::simple_strtoul(s, &end, 10), 12u);
  EXPECT_EQ(end, s + 2);
  s = " 5";
  EXPECT_EQ(krevo::simple_strtoul(s, &end, 10), 0u);
  EXPECT_EQ(end, s);
  s = "-0x10z";
  EXPECT_EQ(krevo::simple_strtol(s, &end, 0), -16);
  EXPECT_EQ(end, s + 5);
  EXPECT_EQ(krevo::simple_strtoll("-9223372036854775808", nullptr, 10),
            static_cast<long long>(0x8000000000000000ull));
  // Overflow is ignored: the value is what the multiply-add left.
  EXPECT_EQ(krevo::simple_strtoull("18446744073709551617", nullptr, 10), 1u);
  EXPECT_EQ(krevo::simple_strtoul("4294967297", nullptr, 10), 1u);
  EXPECT_EQ(krevo::simple_strtoul("0777", nullptr, 0), 0777u);
  EXPECT_EQ(krevo::simple_strtoul("777", nullptr, 0), 777u);
}

}  // namespace

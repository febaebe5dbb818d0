// Formatted printing: the host's snprintf as a reference where the two agree, and this
// system's own rules where they differ.
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#undef __init
#undef __initdata
#undef __exit

#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "krevo_test.h"
#include "log_capture.h"

namespace {

// The kernel's output and its count. The buffer is kernel memory, as fmt must be.
std::string kfmt(size_t size, const char* fmt, ...) {
  krevo_test::kvector<char> buf(size + 8, '\x7f');
  va_list ap;
  va_start(ap, fmt);
  int n = krevo::vsnprintf(buf.data(), size, fmt, ap);
  va_end(ap);
  // Nothing may be written at or after size.
  for (size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], '\x7f') << fmt;
  std::string out = size ? std::string(buf.data()) : std::string();
  return out + "|" + std::to_string(n);
}

std::string hfmt(size_t size, const char* fmt, ...) {
  std::string buf(size + 8, '\x7f');
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf.data(), size, fmt, ap);
  va_end(ap);
  std::string out = size ? std::string(buf.data()) : std::string();
  return out + "|" + std::to_string(n);
}

// The subset where the two printfs agree: integer conversions d i u x X o with the
// flags - + space and #, widths, precisions and the hh h l ll z t qualifiers, except
// (a) zero-padding together with a precision (kept here, dropped by C), (b) # with a
// zero value in hex (0x0 here, 0 in C), (c) precision 0 of the value 0 (0 here,
// nothing in C), (d) # with a precision in octal and (e) %t with an unsigned
// conversion (the pointer difference is widened signed here). Plus %c and %s with - and widths
// and %s precisions on non-null strings, and %%.
KERNEL_TEST(Vsnprintf, AgreesWithHostOnTheCommonSubset) {
  std::mt19937 rng(12345);
  const char* convs = "diuxXo";
  const char* quals[] = {"", "hh", "h", "l", "ll", "z", "t"};
  const long long values[] = {0, 1, -1, 7, 8, 9, 10, 99, 100, 255, 256, -128, 65535, 65536, 0x7fffffff,
                              -0x7fffffffLL - 1, 0xffffffffLL, 99999999, 100000000, 123456789012345LL,
                              (long long)0x8000000000000000ull, 0x7fffffffffffffffLL, -1000000000000LL,
                              4294967296LL, 18446744073709551LL};
  for (int iter = 0; iter < 20000; iter++) {
    std::string f = "<%";
    for (char fl : {'-', '+', ' ', '#', '0'})
      if (rng() % 4 == 0) f += fl;
    bool zero = f.find('0') != std::string::npos, alt = f.find('#') != std::string::npos;
    if (rng() % 2) f += std::to_string(rng() % 25);
    bool prec = rng() % 3 == 0;
    unsigned pv = rng() % 22;
    if (prec) f += "." + std::to_string(pv);
    const char* q = quals[rng() % 7];
    char c = convs[rng() % 6];
    f += q;
    f += c;
    f += ">";
    long long v = values[rng() % (sizeof(values) / sizeof(values[0]))];
    if (prec && zero) continue;                                   // (a)
    if (prec && pv == 0 && v == 0) continue;                      // (c)
    if (alt && prec && c == 'o') continue;                        // (d)
    if (std::string(q) == "t" && c != 'd' && c != 'i') continue;  // (e)
    size_t size = rng() % 3 == 0 ? rng() % 12 : 64;
    std::string q_s = q;
    std::string mine, ref;
    const krevo_test::kstring kf = krevo_test::kstr(f);  // the format as kernel memory
    // Pass the argument as the qualifier's type, as a caller would.
    if (q_s == "ll") {
      mine = kfmt(size, kf.c_str(), v);
      ref = hfmt(size, f.c_str(), v);
      if (alt && (c == 'x' || c == 'X') && v == 0) continue;      // (b)
    } else if (q_s == "l" || q_s == "z" || q_s == "t") {
      long lv = static_cast<long>(v);
      if (alt && (c == 'x' || c == 'X') && lv == 0) continue;
      if (prec && pv == 0 && lv == 0) continue;
      mine = kfmt(size, kf.c_str(), lv);
      ref = hfmt(size, f.c_str(), lv);
    } else {
      int iv = static_cast<int>(v);
      bool narrow_zero = q_s == "hh" ? static_cast<unsigned char>(iv) == 0
                         : q_s == "h" ? static_cast<unsigned short>(iv) == 0 : iv == 0;
      if (alt && (c == 'x' || c == 'X') && narrow_zero) continue;
      if (prec && pv == 0 && narrow_zero) continue;
      mine = kfmt(size, kf.c_str(), iv);
      ref = hfmt(size, f.c_str(), iv);
    }
    ASSERT_EQ(mine, ref) << "format " << f << " value " << v << " size " << size;
  }
  for (const char* f : {"%5s|", "%-5s|", "%.2s|", "%-8.3s|", "%s%s", "%c%c", "%3c|", "%-3c|", "100%%"}) {
    EXPECT_EQ(kfmt(64, f, "abc", "de"), hfmt(64, f, "abc", "de")) << f;
    EXPECT_EQ(kfmt(3, f, "abc", "de"), hfmt(3, f, "abc", "de")) << f;
  }
  EXPECT_EQ(kfmt(64, "%c%-3c|%3c", 'a', 'b', 'c'), hfmt(64, "%c%-3c|%3c", 'a', 'b', 'c'));
}

KERNEL_TEST(Vsnprintf, SizeZeroAndOne) {
  char b[4] = {'x', 'y', 'z', 0};
  EXPECT_EQ(krevo::snprintf(b, 0, "hello"), 5);
  EXPECT_EQ(b[0], 'x');
  EXPECT_EQ(krevo::snprintf(nullptr, 0, "%d-%s", 42, "abc"), 6);
  EXPECT_EQ(krevo::snprintf(b, 1, "hello"), 5);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 'y');
  EXPECT_EQ(kfmt(4, "%5s", "abc"), "  a|5");
  EXPECT_EQ(kfmt(2, "%-5s", "abc"), "a|5");
}

// Where this printf's rules differ from C's.
KERNEL_TEST(Vsnprintf, SystemRules) {
  EXPECT_EQ(kfmt(64, "%5s|%-5s|%.2s", "abc", "abc", "abc"), "  abc|abc  |ab|14");
  EXPECT_EQ(kfmt(64, "%s|%5s|%.3s", nullptr, reinterpret_cast<const char*>(4095), nullptr), "(null)|(null)|(nu|17");
  EXPECT_EQ(kfmt(64, "%#x|%#o|%#o|%#X", 0, 0, 8, 255), "0x0|0|010|0XFF|14");
  EXPECT_EQ(kfmt(64, "%8.3d|%08.3d", -5, -5), "    -005|-0000005|17");
  EXPECT_EQ(kfmt(64, "%.0d|%.0x", 0, 0), "0|0|3");
  EXPECT_EQ(kfmt(64, "%hhd %hhu %hd %hu", 255, 255, 65535, 65535), "-1 255 -1 65535|15");
  EXPECT_EQ(kfmt(64, "%lld", static_cast<long long>(0x8000000000000000ull)), "-9223372036854775808|20");
  EXPECT_EQ(kfmt(64, "%llu %llx", ~0ull, ~0ull), "18446744073709551615 ffffffffffffffff|37");
  EXPECT_EQ(kfmt(64, "%*d|%-*d|%.*d", -3, 7, 3, 8, -2, 9), "7  |8  |9|9");  // negative precision: 0
  EXPECT_EQ(kfmt(64, "[%.*s]", -1, "abc"), "[]|2");  // so a string prints nothing
  EXPECT_EQ(kfmt(64, "%Lu %Zu %zd %td", 5ll, static_cast<size_t>(6), static_cast<ssize_t>(-7),
                 static_cast<ptrdiff_t>(-8)),
            "5 6 -7 -8|9");
  EXPECT_EQ(kfmt(64, "%tu %tx", static_cast<ptrdiff_t>(-1), static_cast<ptrdiff_t>(-2)),
            "18446744073709551615 fffffffffffffffe|37");
  EXPECT_EQ(kfmt(64, "%p", reinterpret_cast<void*>(0xc0ffee)), "00c0ffee|8");
  EXPECT_EQ(kfmt(64, "%p|%12p|%-10p|", nullptr, reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xab)),
            "  (null)|        1234|ab        ||33");
  // The letters of an unknown extension after %p are consumed.
  EXPECT_EQ(kfmt(64, "%pZz.", reinterpret_cast<void*>(0x10)), "00000010.|9");
  // Decimal conversion around the 10^8 and 16-bit part boundaries.
  for (unsigned long long v : {99999999ull, 100000000ull, 4294967295ull, 4294967296ull, 281474976710655ull,
                               281474976710656ull, 10000000000000000000ull, 1000000000000ull, 10000ull}) {
    char ref[32];
    std::snprintf(ref, sizeof(ref), "%llu", v);
    EXPECT_EQ(kfmt(64, "%llu", v), std::string(ref) + "|" + std::to_string(std::strlen(ref)));
  }
}

TEST(Vsnprintf, WrappersAndDecimalConverter) {
  krevo_test::KernelEnv env;
  env.run([] {
    char b[16];
    EXPECT_EQ(krevo::scnprintf(b, 4, "%s", "0123456789"), 3);
    EXPECT_STREQ(b, "012");
    EXPECT_EQ(krevo::scnprintf(b, 0, "%s", "0123456789"), 0);
    EXPECT_EQ(krevo::scnprintf(b, 16, "%d", 42), 2);
    EXPECT_EQ(krevo::sprintf(b, "%05d", 42), 5);
    EXPECT_STREQ(b, "00042");
    char n[16];
    std::memset(n, 'Z', sizeof(n));
    EXPECT_EQ(krevo::num_to_str(n, 12, 1234567890123ull), 0);
    EXPECT_EQ(n[0], 'Z');
    EXPECT_EQ(krevo::num_to_str(n, 13, 1234567890123ull), 13);
    EXPECT_EQ(std::string(n, 13), "1234567890123");
    EXPECT_EQ(krevo::num_to_str(n, 1, 0), 1);
    EXPECT_EQ(n[0], '0');
    char* a = krevo::kasprintf(krevo::GFP_KERNEL, "%s=%d", "x", 12345);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "x=12345");
    krevo::kfree(a);
  });
}


const char* kvasprintf_const_of(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* r = krevo::kvasprintf_const(krevo::GFP_KERNEL, fmt, ap);
  va_end(ap);
  return r;
}

TEST(Vsnprintf, ConstantFormatsAreNotCopied) {
  krevo_test::KernelEnv env;
  env.run([] {
    static const char text[] = "no conversions";
    EXPECT_EQ(kvasprintf_const_of(text), text);
    EXPECT_EQ(kvasprintf_const_of("%s", text), text);
    const char* made = kvasprintf_const_of("%d", 5);
    EXPECT_STREQ(made, "5");
    krevo::kfree_const(made);
  });
}

// Unsupported conversions stop the output there; oversized widths and precisions are
// clamped; each warns once.
TEST(Vsnprintf, InvalidConversionsAndClampsWarnOnce) {
  krevo_test::KernelEnv env;
  env.run([] {
    LogCapture log;
    int dummy = 0;
    EXPECT_EQ(kfmt(64, "ab%ncd", &dummy), "ab|2");
    EXPECT_EQ(kfmt(64, "x%qy"), "x|1");
    EXPECT_EQ(kfmt(64, "tail %"), "tail |5");
    EXPECT_EQ(kfmt(64, "%.5q"), "|0");
    EXPECT_NE(log.text().find("Please remove unsupported %n in format string"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("%q"), std::string::npos) << "warned twice: " << log.text();

    log.clear();
    std::string wide = kfmt(0, "%*d", 9000000, 1);
    EXPECT_EQ(wide, "|8388607");
    EXPECT_EQ(kfmt(0, "%*d", -9000000, 1), "|8388607");
    EXPECT_NE(log.text().find("field width 9000000 too large"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("-9000000"), std::string::npos) << log.text();

    log.clear();
    EXPECT_EQ(kfmt(0, "%.*d", 40000, 1), "|32767");
    EXPECT_EQ(kfmt(0, "%.*d", -40000, 1), "|1");
    EXPECT_NE(log.text().find("precision 40000 too large"), std::string::npos) << log.text();

    // A size above INT_MAX is refused with a warning, the buffer untouched.
    char b[4] = "abc";
    EXPECT_EQ(krevo::snprintf(b, 0x80000000u, "x"), 0);
    EXPECT_STREQ(b, "abc");
  });
}

}  // namespace

// String helpers, hex dumps and the small text formats (UUID, glob, MAC, BCD, OID).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "text_fixtures.h"
#include "host_errno_off.h"
#include "test_fs.h"
#undef PATH_MAX

#include <krevo/bcd.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/glob.h>
#include <krevo/hexdump.h>
#include <krevo/net_utils.h>
#include <krevo/oid_registry.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string_helpers.h>
#include <krevo/uuid.h>

using namespace krevo;

namespace {

std::string get_size(u64 size, u64 blk, string_size_units u, int len = 32) {
  char buf[32];
  std::memset(buf, 'X', sizeof(buf));
  string_get_size(size, blk, u, buf, len);
  return buf;
}

KERNEL_TEST(StringHelpers, GetSize) {
  EXPECT_EQ(get_size(2000, 512, STRING_UNITS_10), "1.02 MB");
  EXPECT_EQ(get_size(2048, 512, STRING_UNITS_2), "1.00 MiB");
  EXPECT_EQ(get_size(0, 512, STRING_UNITS_10), "0 B");
  EXPECT_EQ(get_size(100, 0, STRING_UNITS_2), "0 B");
  EXPECT_EQ(get_size(999, 1, STRING_UNITS_10), "999 B");
  EXPECT_EQ(get_size(1, 1023, STRING_UNITS_2), "1023 B");
  EXPECT_EQ(get_size(1, 1000, STRING_UNITS_10), "1.00 kB");
  EXPECT_EQ(get_size(12345, 1, STRING_UNITS_10), "12.3 kB");
  EXPECT_EQ(get_size(123456, 1, STRING_UNITS_10), "123 kB");
  EXPECT_EQ(get_size(1536, 1, STRING_UNITS_2), "1.50 KiB");
  EXPECT_EQ(get_size(1999, 1, STRING_UNITS_10), "2.00 kB");  // rounding carries
  // Block sizes and counts above 32 bits are scaled down first.
  EXPECT_EQ(get_size(1ull << 40, 1ull << 40, STRING_UNITS_2), "1.00 YiB");
  EXPECT_EQ(get_size(1ull << 50, 1ull << 40, STRING_UNITS_2), "1.00 UNK");  // beyond the ninth unit
  EXPECT_EQ(get_size(2000, 512, STRING_UNITS_10, 4), "1.0");  // cut to the buffer
}

std::string escape(const std::string& in, unsigned flags, const char* only = nullptr, size_t osz = 64) {
  char out[64];
  const krevo_test::kvector<char> src(in.begin(), in.end());  // the input as kernel memory
  int n = string_escape_mem(src.data(), src.size(), out, osz, flags, only);
  return std::string(out, static_cast<size_t>(n) < osz ? static_cast<size_t>(n) : osz);
}

KERNEL_TEST(StringHelpers, EscapeMem) {
  EXPECT_EQ(escape("\t", 0x1F), "\\t");
  EXPECT_EQ(escape("\xc8", ESCAPE_ANY), "\\310");
  EXPECT_EQ(escape("\xc8", ESCAPE_HEX), "\\xc8");
  EXPECT_EQ(escape("\xc8", 0x1F), "\xc8");  // byte 200 is a letter, hence printable
  EXPECT_EQ(escape("a", ESCAPE_NP), "a");
  EXPECT_EQ(escape(std::string("a\n\\\a\033\0\x01", 7), ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL),
            std::string("a\\n\\\\\\a\\e\\0\x01", 12));
  EXPECT_EQ(escape(std::string("\r\x01", 2), ESCAPE_ANY), "\\r\\001");
  EXPECT_EQ(escape("\v\f", ESCAPE_OCTAL), "\\013\\014");  // octal covers the blanks too
  EXPECT_EQ(escape("\x7f", ESCAPE_ANY | ESCAPE_HEX), "\\177");  // octal before hex
  EXPECT_EQ(escape("ab\"c", ESCAPE_HEX, "\"b"), "a\\x62\\x22c");  // only the listed characters
  EXPECT_EQ(escape("ab", ESCAPE_HEX, ""), "\\x61\\x62");  // an empty set restricts nothing
  // Only what fits is written; the result measures the whole.
  char small[3] = {'#', '#', '#'};
  EXPECT_EQ(string_escape_mem("\t\t", 2, small, 3, ESCAPE_SPACE, nullptr), 4);
  EXPECT_EQ(std::string(small, 3), "\\t\\");
  EXPECT_EQ(string_escape_mem("\t\t", 2, nullptr, 0, ESCAPE_SPACE, nullptr), 4);
}

std::string unescape(const char* in, unsigned flags, size_t size = 64) {
  char src[64], dst[64];
  std::memset(dst, 'X', sizeof(dst));
  std::strcpy(src, in);
  int n = string_unescape(src, dst, size, flags);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(dst));
  return std::string(dst, static_cast<size_t>(n));
}

KERNEL_TEST(StringHelpers, Unescape) {
  EXPECT_EQ(unescape("\\n", UNESCAPE_ANY), "\n");
  EXPECT_EQ(unescape("\\x41", UNESCAPE_ANY), "A");
  EXPECT_EQ(unescape("\\101", UNESCAPE_ANY), "A");
  EXPECT_EQ(unescape("\\q", UNESCAPE_ANY), "\\q");
  EXPECT_EQ(unescape("\\777", UNESCAPE_ANY), "?7");  // the value always fits a byte
  EXPECT_EQ(unescape("\\x", UNESCAPE_ANY), "\\x");    // no digit: not an escape
  EXPECT_EQ(unescape("\\x4g", UNESCAPE_ANY), "\x04g");
  EXPECT_EQ(unescape("\\\"\\\\\\a\\e", UNESCAPE_SPECIAL), "\"\\\a\033");
  EXPECT_EQ(unescape("\\n\\101", UNESCAPE_OCTAL), "\\nA");
  EXPECT_EQ(unescape("a\\", UNESCAPE_ANY), "a\\");  // a trailing backslash is kept
  EXPECT_EQ(unescape("abc", UNESCAPE_ANY, 1), "");
  EXPECT_EQ(unescape("abc", UNESCAPE_ANY, 3), "ab");
  EXPECT_EQ(unescape("a\\nb", UNESCAPE_ANY, 3), "a\\");  // no room for the escape
  // Size 0: nothing is written at all.
  char src[] = "abc", dst[2] = {'X', 'X'};
  EXPECT_EQ(string_unescape(src, dst, 0, UNESCAPE_ANY), 0);
  EXPECT_EQ(dst[0], 'X');
  // In place.
  char buf[] = "x\\ty\\x21";
  EXPECT_EQ(string_unescape_any_inplace(buf), 4);
  EXPECT_STREQ(buf, "x\ty!");
}

KERNEL_TEST(StringHelpers, HexConversions) {
  for (int c = 0; c < 256; c++) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    ASSERT_EQ(hex_to_bin(static_cast<char>(c)), want) << c;
  }
  u8 out[2] = {0, 0};
  EXPECT_EQ(hex2bin(out, "4a5", 2), -1);
  EXPECT_EQ(out[0], 0x4a);
  EXPECT_EQ(hex2bin(out, "fF00", 2), 0);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[1], 0x00);
  char hex[8];
  const u8 in[3] = {0x01, 0xab, 0xf0};
  EXPECT_EQ(bin2hex(hex, in, 3), hex + 6);
  EXPECT_EQ(std::string(hex, 6), "01abf0");
}

std::string dump_row(const void* p, size_t len, int row, int group, bool ascii, size_t buflen = 200,
                     int* ret = nullptr) {
  char line[200];
  std::memset(line, 'X', sizeof(line));
  int r = hex_dump_to_buffer(p, len, row, group, line, buflen, ascii);
  if (ret) *ret = r;
  return line;
}

KERNEL_TEST(HexDump, OneRow) {
  const u8 four[4] = {1, 2, 3, 4};
  int r;
  EXPECT_EQ(dump_row(four, 4, 16, 2, true, 200, &r), "0201 0403" + std::string(41 - 9, ' ') + "....");
  EXPECT_EQ(r, 45);
  EXPECT_EQ(dump_row(four, 3, 16, 2, false, 200, &r), "01 02 03");  // 3 is not a multiple of 2
  EXPECT_EQ(dump_row(four, 4, 16, 4, false, 200, &r), "04030201");
  EXPECT_EQ(dump_row(four, 4, 16, 3, false, 200, &r), "01 02 03 04");  // 3 is not a group size
  const u8 eight[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  EXPECT_EQ(dump_row(eight, 8, 16, 8, false), "fedcba9876543210");
  EXPECT_EQ(dump_row(eight + 1, 4, 16, 4, false), "98765432");  // unaligned groups

  u8 row[40];
  for (int i = 0; i < 40; i++) row[i] = static_cast<u8>(0x5c + i * 3);
  std::string hex;
  for (int i = 0; i < 16; i++) {
    char b[4];
    std::snprintf(b, sizeof(b), "%s%02x", i ? " " : "", row[i]);
    hex += b;
  }
  std::string text;
  for (int i = 0; i < 16; i++) text += row[i] >= 0x20 && row[i] < 0x7f ? static_cast<char>(row[i]) : '.';
  EXPECT_EQ(dump_row(row, 40, 16, 1, true, 200, &r), hex + "  " + text);  // only one row is used
  EXPECT_EQ(r, 49 + 16);
  EXPECT_EQ(dump_row(row, 40, 20, 1, false).size(), 47u);  // row sizes other than 32 are 16
  EXPECT_EQ(dump_row(row, 40, 32, 1, false).size(), 95u);

  // Truncation: cut, terminated, and the full length returned.
  EXPECT_EQ(dump_row(four, 4, 16, 1, false, 6, &r), "01 02");
  EXPECT_EQ(r, 11);
  EXPECT_EQ(dump_row(four, 4, 16, 1, false, 12, &r), "01 02 03 04");
  EXPECT_EQ(r, 11);
  EXPECT_EQ(dump_row(four, 4, 16, 2, true, 20, &r), "0201 0403" + std::string(10, ' '));
  EXPECT_EQ(r, 45);
  EXPECT_EQ(dump_row(four, 4, 16, 4, false, 8, &r), "0403020");
  EXPECT_EQ(r, 8);
  char none = 'X';
  EXPECT_EQ(hex_dump_to_buffer(four, 4, 16, 1, &none, 0, true), 53);
  EXPECT_EQ(none, 'X');
  EXPECT_EQ(dump_row(four, 0, 16, 1, false, 200, &r), "");
  EXPECT_EQ(r, 0);
}

TEST(HexDump, PrintsRowsToTheLog) {
  krevo_test::KernelEnv env;
  static u8 data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<u8>('A' + i);
  std::string log;
  env.run([&] {
    LogCapture cap;
    print_hex_dump(KERN_ERR, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, true);
    print_hex_dump(KERN_ERR, "", DUMP_PREFIX_NONE, 32, 4, data, 8, false);
    print_hex_dump(KERN_ERR, "a ", DUMP_PREFIX_ADDRESS, 16, 1, data + 16, 2, false);
    print_hex_dump_bytes("dbg", DUMP_PREFIX_NONE, data, 4);  // debug level: not on the console
    log = cap.text();
  });
  char addr[16];
  std::snprintf(addr, sizeof(addr), "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data + 16)));
  EXPECT_EQ(log,
            "pfx: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "pfx: 00000010: 51 52 53 54" + std::string(49 - 11, ' ') + "QRST\n"
            "44434241 48474645\n"
            "a " + std::string(addr) + ": 51 52\n");
}

TEST(StringHelpers, QuotableCopies) {
  krevo_test::KernelEnv env;
  env.run([] {
    char* q = kstrdup_quotable("a\"b\\c\td\x01\xc8", GFP_KERNEL);
    EXPECT_STREQ(q, "a\\x22b\\x5cc\\x09d\x01\xc8");
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);

    char* f = kstrdup_quotable_file(nullptr, GFP_KERNEL);
    EXPECT_STREQ(f, "<unknown>");
    kfree(f);
    krevo_test::bring_up_vfs();
    krevo_test::TestFs fs = krevo_test::make_test_fs();
    dentry* dir = krevo_test::add_entry(fs, fs.root(), "var", S_IFDIR | 0755);
    dentry* leaf = krevo_test::add_entry(fs, dir, "log\nfile", S_IFREG | 0644);
    filp* fl = krevo_test::open_entry(fs, leaf, FM_READ, &empty_fops);
    f = kstrdup_quotable_file(fl, GFP_KERNEL);
    EXPECT_STREQ(f, "/var/log\\x0afile");
    kfree(f);
    // A path that does not fit the work buffer.
    char* long_name = static_cast<char*>(kmalloc(5001, GFP_KERNEL));
    std::memset(long_name, 'n', 5000);
    long_name[5000] = 0;
    dentry* huge = krevo_test::add_entry(fs, fs.root(), long_name, S_IFREG | 0644);
    kfree(long_name);
    filp* fh = krevo_test::open_entry(fs, huge, FM_READ, &empty_fops);
    f = kstrdup_quotable_file(fh, GFP_KERNEL);
    EXPECT_STREQ(f, "<too_long>");
    kfree(f);
    krevo_test::tear_down_vfs();
    // No task has an address space yet: an empty command line.
    char* c = kstrdup_quotable_cmdline(current, GFP_KERNEL);
    EXPECT_STREQ(c, "");
    kfree(c);
  });
}

// ---- Small text formats ----

KERNEL_TEST(Uuid, TextForms) {
  EXPECT_TRUE(uuid_is_valid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(uuid_is_valid("ABCDEF00-0000-0000-0000-00000000000a"));
  EXPECT_TRUE(uuid_is_valid("00000000-0000-0000-0000-000000000000 and more"));
  EXPECT_FALSE(uuid_is_valid("0000000-00000-0000-0000-000000000000"));
  EXPECT_FALSE(uuid_is_valid("00000000-0000-0000-0000-00000000000"));
  EXPECT_FALSE(uuid_is_valid("00000000-0000-0000-0000-00000000000g"));

  uuid_le le;
  uuid_be be;
  ASSERT_EQ(uuid_le_to_bin("00112233-4455-6677-8899-aabbccddeeff", &le), 0);
  const u8 want_le[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(std::memcmp(le.b, want_le, 16), 0);
  for (const UuidFixture& f : uuid_fixtures) {
    ASSERT_EQ(uuid_be_to_bin(f.text, &be), 0);
    EXPECT_EQ(std::memcmp(be.b, f.be, 16), 0) << f.text;
    ASSERT_EQ(uuid_le_to_bin(f.upper, &le), 0);
    EXPECT_EQ(std::memcmp(le.b, f.le, 16), 0) << f.text;
  }
  std::memset(be.b, 0x5a, 16);
  EXPECT_EQ(uuid_be_to_bin("00112233-4455-6677-8899-aabbccddeefx", &be), -EINVAL);
  for (u8 b : be.b) EXPECT_EQ(b, 0x5a);
}

TEST(Uuid, GeneratedVersionAndVariant) {
  krevo_test::KernelEnv env;
  env.run([] {
    for (int i = 0; i < 50; i++) {
      uuid_be be;
      uuid_le le;
      unsigned char r[16];
      uuid_be_gen(&be);
      uuid_le_gen(&le);
      generate_random_uuid(r);
      EXPECT_EQ(be.b[6] >> 4, 4);
      EXPECT_EQ(be.b[8] >> 6, 2);
      EXPECT_EQ(le.b[7] >> 4, 4);
      EXPECT_EQ(le.b[8] >> 6, 2);
      EXPECT_EQ(r[6] >> 4, 4);
      EXPECT_EQ(r[8] >> 6, 2);
    }
  });
}

KERNEL_TEST(Glob, Match) {
  struct Case { const char* pat; const char* str; bool match; };
  const Case cases[] = {
      {"ab*c?d", "abxxcyd", true},   {"[!a-c]x", "dx", true},  {"[!a-c]x", "bx", false},
      {"[]]x", "]x", true},          {"[a", "[a", true},       {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},       {"*", "", true},          {"?", "", false},
      {"", "", true},                {"", "a", false},         {"a*", "a", true},
      {"*b", "abab", true},          {"*ab", "aab", true},     {"*a*b", "xaxxb", true},
      {"*a?b", "ab", false},        {"a*b*c", "abbbc", true}, {"a*b*c", "abcb", false},
      {"[a-]x", "-x", true},         {"[a-]x", "ax", true},    {"[-a]x", "-x", true},
      {"[a-c-e]", "d", false},       {"[a-c-e]", "-", true},   {"[b-d]*.[ch]", "c.h", true},
      {"[!]]", "]", false},          {"[!]]", "a", true},      {"\\[x", "[x", true},
      {"[a-", "[a-", true},          {"x[", "x[", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " ~ " << c.str;
}

KERNEL_TEST(Mac, Pton) {
  u8 mac[6];
  ASSERT_TRUE(mac_pton("00:11:22:33:44:55", mac));
  const u8 want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(std::memcmp(mac, want, 6), 0);
  EXPECT_TRUE(mac_pton("aA:bB:cC:dD:eE:fF trailing", mac));
  EXPECT_EQ(mac[5], 0xff);
  std::memset(mac, 0x77, 6);
  EXPECT_FALSE(mac_pton("00-11-22-33-44-55", mac));
  EXPECT_FALSE(mac_pton("00:11:22:33:44:5", mac));
  EXPECT_FALSE(mac_pton("00:11:22:33:44:5g", mac));
  EXPECT_FALSE(mac_pton("0:011:22:33:44:55", mac));
  for (u8 b : mac) EXPECT_EQ(b, 0x77);
}

KERNEL_TEST(Bcd, BothWays) {
  EXPECT_EQ(_bcd2bin(0x59), 59u);
  EXPECT_EQ(_bin2bcd(59), 0x59);
  for (unsigned v = 0; v < 100; v++) EXPECT_EQ(bcd2bin(bin2bcd(v)), v);
  EXPECT_EQ(_bin2bcd(123), static_cast<unsigned char>(0xC3));  // cut to 8 bits
}

KERNEL_TEST(Oid, RegistryAgainstOpensslEncodings) {
  size_t n = sizeof(oid_fixtures) / sizeof(oid_fixtures[0]);
  ASSERT_EQ(n, static_cast<size_t>(OID__NR) + 3);
  for (size_t i = 0; i < n; i++) {
    const OidFixture& f = oid_fixtures[i];
    OID want = i < OID__NR ? static_cast<OID>(i) : OID__NR;
    const krevo_test::kvector<u8> body = krevo_test::kcopy(f.body);  // the fixture's bytes as kernel memory
    EXPECT_EQ(look_up_OID(body.data(), body.size()), want) << f.dotted;
    char text[64];
    EXPECT_EQ(sprint_oid(body.data(), body.size(), text, sizeof(text)),
              static_cast<int>(std::strlen(f.dotted)));
    EXPECT_STREQ(text, f.dotted);
    if (i < OID__NR) {
      char t2[64];
      EXPECT_EQ(sprint_OID(want, t2, sizeof(t2)), static_cast<int>(std::strlen(f.dotted)));
      EXPECT_STREQ(t2, f.dotted);
    }
  }
  EXPECT_EQ(OID_commonName, 36u);
}

KERNEL_TEST(Oid, SprintErrors) {
  const u8 rsadsi[6] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
  char buf[32];
  EXPECT_EQ(sprint_oid(rsadsi, 6, buf, sizeof(buf)), 14);
  EXPECT_STREQ(buf, "1.2.840.113549");
  EXPECT_EQ(sprint_oid(rsadsi, 6, buf, 15), 14);
  EXPECT_EQ(sprint_oid(rsadsi, 6, buf, 14), -ENOBUFS);
  EXPECT_EQ(sprint_oid(rsadsi, 6, buf, 3), -ENOBUFS);
  EXPECT_EQ(sprint_oid(rsadsi, 5, buf, sizeof(buf)), -EBADMSG);  // ends in a continuation byte
  EXPECT_EQ(sprint_oid(rsadsi, 0, buf, sizeof(buf)), -EBADMSG);
  EXPECT_EQ(look_up_OID(rsadsi, 6), OID__NR);
}

}  // namespace

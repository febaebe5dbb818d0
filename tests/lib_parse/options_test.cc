// Boot-option readers, the token matcher and argument vectors.
#include <krevo/kernel.h>
#include <krevo/parser.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#undef __init
#undef __initdata
#undef __exit

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "krevo_test.h"

namespace {

constexpr int kEINVAL = 22, kERANGE = 34;

// The integers get_options stores, its count first; the array it fills is kernel memory.
std::vector<int> options(const char* s, int cap, std::string* rest = nullptr) {
  krevo_test::kvector<int> v(static_cast<size_t>(cap) + 4, -99);
  char* end = krevo::get_options(s, cap, v.data());
  if (rest) *rest = end;
  return std::vector<int>(v.begin(), v.begin() + 1 + v[0]);
}

KERNEL_TEST(Options, GetOptionAndLists) {
  char text[] = "7,-3-5 x";
  char* p = text;
  int v = -1;
  EXPECT_EQ(krevo::get_option(&p, &v), 2);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(krevo::get_option(&p, &v), 3);  // stays on the '-'
  EXPECT_EQ(v, -3);
  EXPECT_EQ(*p, '-');
  p++;
  EXPECT_EQ(krevo::get_option(&p, &v), 1);
  EXPECT_EQ(krevo::get_option(&p, &v), 0);  // " x": nothing read, the int is still written
  EXPECT_EQ(v, 0);
  char* nul = nullptr;
  EXPECT_EQ(krevo::get_option(&nul, &v), 0);

  EXPECT_EQ(options("1,3-5,7", 10), (std::vector<int>{5, 1, 3, 4, 5, 7}));
  EXPECT_EQ(options("1,3-5,7", 3), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(options("1,3-5,7", 4), (std::vector<int>{3, 1, 3, 4}));
  EXPECT_EQ(options("5-2", 10), (std::vector<int>{0}));
  EXPECT_EQ(options("5-5,6", 10), (std::vector<int>{2, 5, 6}));
  std::string rest;
  EXPECT_EQ(options("1,2 rest", 10, &rest), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(rest, " rest");
  EXPECT_EQ(options("", 10), (std::vector<int>{0}));
  EXPECT_EQ(options("1,", 10), (std::vector<int>{1, 1}));
  EXPECT_EQ(options("3-", 10), (std::vector<int>{0}));
}

KERNEL_TEST(Options, MemparseAndLists) {
  char* end;
  const char* s = "64K";
  EXPECT_EQ(krevo::memparse(s, &end), 65536u);
  EXPECT_EQ(end, s + 3);
  EXPECT_EQ(krevo::memparse("1g", nullptr), 1ull << 30);
  EXPECT_EQ(krevo::memparse("2E", nullptr), 2ull << 60);
  EXPECT_EQ(krevo::memparse("0x10m", nullptr), 16ull << 20);
  s = "10x";
  EXPECT_EQ(krevo::memparse(s, &end), 10u);
  EXPECT_EQ(end, s + 2);
  EXPECT_TRUE(krevo::parse_option_str("a,bc,d", "bc"));
  EXPECT_FALSE(krevo::parse_option_str("a,bc,d", "b"));
  EXPECT_TRUE(krevo::parse_option_str("a,bc,d", "d"));
  EXPECT_FALSE(krevo::parse_option_str("", "a"));
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_pct, Opt_err };
krevo::match_table_t tokens = {
    {Opt_uid, "uid=%u"}, {Opt_mode, "mode=%o"}, {Opt_name, "name=%2s"}, {Opt_pct, "%d%%"}, {Opt_err, nullptr}};

TEST(Parser, MatchTokenAndArguments) {
  krevo_test::KernelEnv env;
  env.run([] {
    krevo::substring_t args[krevo::MAX_OPT_ARGS];
    auto tok = [&](const char* s) {
      static char buf[64];
      krevo::strscpy(buf, s, sizeof(buf));
      return krevo::match_token(buf, tokens, args);
    };
    EXPECT_EQ(tok("uid=0x10"), Opt_uid);
    int v = 0;
    EXPECT_EQ(krevo::match_int(&args[0], &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(tok("mode=8"), Opt_err);  // 8 is no octal digit
    EXPECT_EQ(tok("mode=17"), Opt_mode);
    EXPECT_EQ(krevo::match_octal(&args[0], &v), 0);
    EXPECT_EQ(v, 017);
    EXPECT_EQ(tok("uid="), Opt_err);
    EXPECT_EQ(tok("uid=5x"), Opt_err);  // the rest must still match
    EXPECT_EQ(tok("name=ab"), Opt_name);
    char d[8];
    EXPECT_EQ(krevo::match_strlcpy(d, &args[0], 2), 2u);
    EXPECT_STREQ(d, "a");
    char* dup = krevo::match_strdup(&args[0]);
    EXPECT_STREQ(dup, "ab");
    krevo::kfree(dup);
    EXPECT_EQ(tok("name=abc"), Opt_err);  // a limited %s does not make a match by itself
    EXPECT_EQ(tok("50%"), Opt_pct);
    EXPECT_EQ(tok("50"), Opt_err);
    EXPECT_EQ(krevo::match_hex(&args[0], &v), 0);  // args hold the last successful pattern's
    krevo::u64 u = 0;
    char big[] = "18446744073709551616";
    krevo::substring_t s{big, big + sizeof(big) - 1};
    EXPECT_EQ(krevo::match_u64(&s, &u), -kERANGE);
    s.to = big + 5;
    EXPECT_EQ(krevo::match_u64(&s, &u), 0);
    EXPECT_EQ(u, 18446u);
    char junk[] = "zz";
    krevo::substring_t j{junk, junk + 2};
    EXPECT_EQ(krevo::match_int(&j, &v), -kEINVAL);
    EXPECT_EQ(krevo::match_u64(&j, &u), -kEINVAL);
    // A fourth conversion fails the pattern.
    krevo::match_table_t four = {{1, "%d,%d,%d,%d"}, {2, "%d,%d,%d"}, {0, nullptr}};
    char n4[] = "1,2,3,4", n3[] = "1,2,3";
    EXPECT_EQ(krevo::match_token(n4, four, args), 0);
    EXPECT_EQ(krevo::match_token(n3, four, args), 2);
  });
}

KERNEL_TEST(Parser, Wildcards) {
  EXPECT_TRUE(krevo::match_wildcard("a*b?d", "axxbcd"));
  EXPECT_FALSE(krevo::match_wildcard("a*b?d", "abd"));
  EXPECT_TRUE(krevo::match_wildcard("*", ""));
  EXPECT_TRUE(krevo::match_wildcard("*", "anything"));
  EXPECT_TRUE(krevo::match_wildcard("a*", "a"));
  EXPECT_FALSE(krevo::match_wildcard("a", "ab"));
  EXPECT_FALSE(krevo::match_wildcard("ab", "a"));
  EXPECT_TRUE(krevo::match_wildcard("*c*c", "abcbcbc"));
  EXPECT_FALSE(krevo::match_wildcard("a?", "a"));  // at the end of the text only a "*" may remain
}

TEST(ArgvSplit, WordsAtWhiteSpace) {
  krevo_test::KernelEnv env;
  env.run([] {
    int argc = -1;
    char** argv = krevo::argv_split(krevo::GFP_KERNEL, "  ls -l\t\xA0x ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "ls");
    EXPECT_STREQ(argv[1], "-l");
    EXPECT_STREQ(argv[2], "x");
    EXPECT_EQ(argv[3], nullptr);
    krevo::argv_free(argv);
    for (const char* s : {"", "   "}) {
      argv = krevo::argv_split(krevo::GFP_KERNEL, s, &argc);
      ASSERT_NE(argv, nullptr);
      EXPECT_EQ(argc, 0);
      EXPECT_EQ(argv[0], nullptr);
      krevo::argv_free(argv);
    }
  });
}

}  // namespace

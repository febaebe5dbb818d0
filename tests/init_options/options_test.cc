// Boot options: the splitter and the kernel-parameter table, the early pass, the main
// pass that hands what nobody takes to the first program, and the init arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/moduleparam.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"

namespace {

using krevo::COMMAND_LINE_SIZE;
using Strings = std::vector<std::string>;

// Kernel-side copies of the lines the tests take apart (image statics).
char line_buf[COMMAND_LINE_SIZE];

char* kline(const std::string& s) {
  krevo::strlcpy(line_buf, s.c_str(), sizeof(line_buf));
  return line_buf;
}

Strings vec(const char* const* v) {
  Strings out;
  for (; *v; v++) out.emplace_back(*v);
  return out;
}

// The first program's vectors and the deferred error as start-up leaves them.
void reset_boot_state() {
  for (auto& s : krevo::argv_init) s = nullptr;
  for (auto& s : krevo::envp_init) s = nullptr;
  krevo::argv_init[0] = "init";
  krevo::envp_init[0] = "HOME=/";
  krevo::envp_init[1] = "TERM=krevo";
  krevo::panic_later = krevo::panic_param = nullptr;
  krevo::execute_command = krevo::ramdisk_execute_command = nullptr;
  krevo::reset_devices = 0;
  krevo::initcall_debug = false;
}

// The main pass and the init-argument pass over `line`, as start-up runs them.
void boot_with(const std::string& line) {
  reset_boot_state();
  krevo::strlcpy(krevo::static_command_line, krevo_test::kstr(line).c_str(), COMMAND_LINE_SIZE);
  krevo::parse_boot_options();
}

// Every argument the splitter hands to its fallback handler.
struct Arg {
  std::string name;
  bool has_val;
  std::string val;
  bool operator==(const Arg&) const = default;
};
std::vector<Arg>* seen;

int record_arg(char* param, char* val, const char*, void*) {
  seen->push_back({param, val != nullptr, val ? val : ""});
  return 0;
}

KERNEL_TEST(ParseArgs, SplitsNamesValuesAndQuotes) {
  struct Case {
    const char* line;
    std::vector<Arg> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b=c", {{"a", false, ""}, {"b", true, "c"}}},
      {"  spaced\t\tout  ", {{"spaced", false, ""}, {"out", false, ""}}},
      {"k=v=w", {{"k", true, "v=w"}}},
      {"empty=", {{"empty", true, ""}}},
      // An "=" in the first position is no separator; a later one is.
      {"=x =y=z", {{"=x", false, ""}, {"=y", true, "z"}}},
      {"f=\"g h\" \"d e\"", {{"f", true, "g h"}, {"d e", false, ""}}},
      {"\"q=r s\"", {{"q", true, "r s"}}},
      {"\"", {{"", false, ""}}},
  };
  for (const Case& c : cases) {
    std::vector<Arg> got;
    seen = &got;
    char* rest = krevo::parse_args("test", kline(c.line), nullptr, 0, 0, 0, nullptr, record_arg);
    EXPECT_EQ(rest, nullptr) << c.line;
    EXPECT_EQ(got, c.args) << c.line;
  }
}

KERNEL_TEST(ParseArgs, StopsAtDoubleDashUnlessSomethingFailed) {
  std::vector<Arg> got;
  seen = &got;
  char* rest = krevo::parse_args("test", kline("a --   b -- c"), nullptr, 0, 0, 0, nullptr,
                                 record_arg);
  ASSERT_FALSE(krevo::IS_ERR_OR_NULL(rest));
  EXPECT_EQ(std::string(rest), "b -- c");
  EXPECT_EQ(got, (std::vector<Arg>{{"a", false, ""}}));

  // "--=x" has a value: an ordinary argument.
  got.clear();
  EXPECT_EQ(krevo::parse_args("test", kline("--=x"), nullptr, 0, 0, 0, nullptr, record_arg),
            nullptr);
  EXPECT_EQ(got, (std::vector<Arg>{{"--", true, "x"}}));

  // Without a handler every argument is unknown; the failure wins over "--".
  LogCapture log;
  rest = krevo::parse_args("Checking", kline("what -- after"), nullptr, 0, 0, 0, nullptr, nullptr);
  EXPECT_EQ(krevo::PTR_ERR(rest), -krevo::ENOENT);
  EXPECT_NE(log.text().find("Checking: Unknown parameter `what'\n"), std::string::npos)
      << log.text();
}

KERNEL_TEST(ParseArgs, SetsTheBooleanParameterWithinItsLevel) {
  const krevo::kernel_param* params = krevo::__start___param;
  unsigned num = static_cast<unsigned>(krevo::__stop___param - krevo::__start___param);
  LogCapture log;
  struct Case {
    const char* line;
    bool before;
    long result;
    bool after;
  };
  const Case cases[] = {
      {"initcall_debug", false, 0, true},
      {"initcall-debug", false, 0, true},
      {"initcall_debug=n", true, 0, false},
      {"initcall_debug=on", false, 0, true},
      {"initcall_debug=off", true, 0, false},
      {"initcall_debug=maybe", true, -krevo::EINVAL, true},
      {"initcall_debug=", false, -krevo::EINVAL, false},
  };
  for (const Case& c : cases) {
    krevo::initcall_debug = c.before;
    char* r = krevo::parse_args("Booting kernel", kline(c.line), params, num, -1, -1, nullptr,
                                nullptr);
    EXPECT_EQ(c.result ? krevo::PTR_ERR(r) : 0L, c.result) << c.line;
    if (!c.result) {
      EXPECT_EQ(r, nullptr) << c.line;
    }
    EXPECT_EQ(krevo::initcall_debug, c.after) << c.line;
  }
  EXPECT_NE(log.text().find("Booting kernel: `maybe' invalid for parameter `initcall_debug'\n"),
            std::string::npos) << log.text();

  // A pass for another level leaves the parameter alone and calls no handler for it.
  krevo::initcall_debug = false;
  std::vector<Arg> got;
  seen = &got;
  EXPECT_EQ(krevo::parse_args("core", kline("initcall_debug x"), params, num, 1, 1, nullptr,
                              record_arg),
            nullptr);
  EXPECT_FALSE(krevo::initcall_debug);
  EXPECT_EQ(got, (std::vector<Arg>{{"x", false, ""}}));

  char out[16];
  krevo::initcall_debug = true;
  EXPECT_EQ(krevo::param_get_bool(out, &params[0]), 1);
  EXPECT_STREQ(out, "Y");
  krevo::initcall_debug = false;
}

KERNEL_TEST(ParseArgs, DashAndUnderscoreCompareEqual) {
  EXPECT_TRUE(krevo::parameq("a-b_c", "a_b-c"));
  EXPECT_FALSE(krevo::parameq("ab", "abc"));
  EXPECT_FALSE(krevo::parameq("abc", "ab"));
  EXPECT_FALSE(krevo::parameq("a-b", "a.b"));
  EXPECT_TRUE(krevo::parameqn("root-wait=1", "root_wait", 9));
  EXPECT_FALSE(krevo::parameqn("rootwait", "root_wait", 9));
}

// The early pass: console level options, malformed values, and "console" also running
// the early console's record.
KERNEL_TEST(EarlyOptions, ConsoleLevelOptions) {
  const int saved = console_loglevel;
  LogCapture log;
  struct Case {
    const char* line;
    int level;
    bool malformed;
  };
  const Case cases[] = {
      {"quiet debug", 10, false},
      {"debug quiet", 4, false},
      {"loglevel=3 unrelated=1 loglevel=6", 6, false},
      {"loglevel=abc", 7, true},
      {"loglevel", 7, true},
      {"log-level=2", 7, false},   // no record named so ("-" is only "_")
      {"loglevel=0x2", 2, false},
  };
  for (const Case& c : cases) {
    console_loglevel = 7;
    log.clear();
    krevo::parse_early_options(kline(c.line));
    EXPECT_EQ(console_loglevel, c.level) << c.line;
    bool warned = log.text().find("Malformed early option 'loglevel'\n") != std::string::npos;
    EXPECT_EQ(warned, c.malformed) << c.line << ": " << log.text();
  }
  console_loglevel = saved;
}

std::vector<std::string>* calls;

int rec_earlycon(char* v) {
  calls->push_back(std::string("earlycon:") + (v ? v : "(none)"));
  return 0;
}
int rec_foo_a(char* v) {
  calls->push_back(std::string("fooA:") + (v ? v : "(none)"));
  return 1;
}
int rec_foo_b(char* v) {
  calls->push_back(std::string("fooB:") + (v ? v : "(none)"));
  return 0;
}
int rec_late_foo(char* v) {
  calls->push_back(std::string("late foo:") + v);
  return 1;
}
int rec_decline(char* v) {
  calls->push_back(std::string("decline:") + v);
  return 0;
}
int rec_take(char* v) {
  calls->push_back(std::string("take:") + v);
  return 1;
}
int rec_never(char* v) {
  calls->push_back(std::string("never:") + v);
  return 1;
}

const krevo::obs_kernel_param test_setup[] = {
    {"earlycon", rec_earlycon, 1}, {"foo", rec_foo_a, 1},   {"foo", rec_late_foo, 0},
    {"foo", rec_foo_b, 1},         {"ab", rec_decline, 0},  {"abc", rec_take, 0},
    {"abcd", rec_never, 0},
};

// Installs the table above as the start-up option table for one scope.
struct TestSetupTable {
  const krevo::obs_kernel_param* start = krevo::__setup_start;
  const krevo::obs_kernel_param* end = krevo::__setup_end;
  TestSetupTable() {
    krevo::__setup_start = test_setup;
    krevo::__setup_end = test_setup + std::size(test_setup);
  }
  ~TestSetupTable() {
    krevo::__setup_start = start;
    krevo::__setup_end = end;
  }
};

KERNEL_TEST(EarlyOptions, EveryMatchingEarlyRecordRuns) {
  TestSetupTable table;
  std::vector<std::string> got;
  calls = &got;
  LogCapture log;
  krevo::parse_early_options(
      kline("console=ttyS0,115200 FOO=1 foo=1 foo console earlycon=x abc"));
  // Names compare case-sensitively; a late record ("abc", or the late "foo") is not run.
  EXPECT_EQ(got, (std::vector<std::string>{"earlycon:ttyS0,115200", "fooA:1", "fooB:1",
                                           "fooA:(none)", "fooB:(none)", "earlycon:(none)",
                                           "earlycon:x"}));
  // A non-zero result of an early handler is a malformed value; the scan goes on.
  EXPECT_EQ(log.text(), "Malformed early option 'foo'\nMalformed early option 'foo'\n");
}

KERNEL_TEST(EarlyOptions, RunsOnceOnAScratchCopy) {
  char saved[COMMAND_LINE_SIZE];
  krevo::strlcpy(saved, krevo::boot_command_line, sizeof(saved));
  const int level = console_loglevel;
  krevo::strlcpy(krevo::boot_command_line, "debug loglevel=9 x=\"y z\"", COMMAND_LINE_SIZE);
  krevo::parse_early_param();
  EXPECT_EQ(console_loglevel, 9);
  EXPECT_STREQ(krevo::boot_command_line, "debug loglevel=9 x=\"y z\"");
  krevo::strlcpy(krevo::boot_command_line, "quiet", COMMAND_LINE_SIZE);
  krevo::parse_early_param();
  EXPECT_EQ(console_loglevel, 9);
  krevo::strlcpy(krevo::boot_command_line, saved, COMMAND_LINE_SIZE);
  console_loglevel = level;
}

// What the first program receives from a line that the handlers leave over.
struct BootCase {
  const char* line;
  Strings argv;
  Strings envp;
};

KERNEL_TEST(BootOptions, LeftoversReachTheFirstProgram) {
  const int level = console_loglevel;
  const BootCase cases[] = {
      {"foo=bar baz", {"init", "baz"}, {"HOME=/", "TERM=krevo", "foo=bar"}},
      {"foo=1 foo=2", {"init"}, {"HOME=/", "TERM=krevo", "foo=2"}},
      {"HOME=/root foo-x=1 foo_x=2", {"init"}, {"HOME=/root", "TERM=krevo", "foo-x=1", "foo_x=2"}},
      {"foo.bar=1 x.y a=b.c", {"init"}, {"HOME=/", "TERM=krevo", "a=b.c"}},
      {"-- a=b c.d", {"init", "a=b", "c.d"}, {"HOME=/", "TERM=krevo"}},
      // The init-argument pass stops at a second "--" as well.
      {"x -- y \"p q\" -- z", {"init", "x", "y", "p q"}, {"HOME=/", "TERM=krevo"}},
      {"f=\"g h\" \"w x\"", {"init", "w x"}, {"HOME=/", "TERM=krevo", "f=g h"}},
      // Kernel parameters and early options are used up; a word that only starts like an
      // early option's name is not one.
      {"initcall_debug=0 loglevel=3 quiet quietly debug=1", {"init", "quietly"},
       {"HOME=/", "TERM=krevo"}},
      // The failed parameter before "--" keeps the init arguments out.
      {"initcall_debug=maybe -- a", {"init"}, {"HOME=/", "TERM=krevo"}},
      // "init=" discards the arguments before it.
      {"a b init=/bin/sh c", {"init", "c"}, {"HOME=/", "TERM=krevo"}},
      {"a rdinit=/sbin/init", {"init"}, {"HOME=/", "TERM=krevo"}},
      // "reset_devices" takes whatever follows its name.
      {"reset_devices=0 reset-devicesxyz", {"init"}, {"HOME=/", "TERM=krevo"}},
      {"initcall_blacklist=one,two", {"init"}, {"HOME=/", "TERM=krevo", "initcall_blacklist=one"}},
      // The processor's feature switches are taken; "ieee754" is an early option.
      {"nofpu nodsp noftlb nohtw ieee754=relaxed", {"init"}, {"HOME=/", "TERM=krevo"}},
  };
  for (const BootCase& c : cases) {
    boot_with(c.line);
    EXPECT_EQ(vec(krevo::argv_init), c.argv) << c.line;
    EXPECT_EQ(vec(krevo::envp_init), c.envp) << c.line;
    EXPECT_EQ(krevo::panic_later, nullptr) << c.line;
  }
  console_loglevel = level;

  boot_with("initcall_debug x init=/bin/sh rdinit=/r reset_devices");
  EXPECT_TRUE(krevo::initcall_debug);
  EXPECT_STREQ(krevo::execute_command, "/bin/sh");
  EXPECT_STREQ(krevo::ramdisk_execute_command, "/r");
  EXPECT_EQ(krevo::reset_devices, 1);
  reset_boot_state();
}

KERNEL_TEST(BootOptions, PrefixScanStopsAtTheFirstTaker) {
  TestSetupTable table;
  std::vector<std::string> got;
  calls = &got;
  boot_with("abcde ab=1 abx foo=2 foox");
  EXPECT_EQ(got, (std::vector<std::string>{"decline:cde", "take:de", "decline:=1",
                                           "decline:x", "late foo:=2", "late foo:x"}));
  // "ab=1" and "abx" were declined by every record; "foo=2" was an early option (and also
  // taken), "foox" taken by the late record.
  EXPECT_EQ(vec(krevo::argv_init), (Strings{"init", "abx"}));
  EXPECT_EQ(vec(krevo::envp_init), (Strings{"HOME=/", "TERM=krevo", "ab=1"}));

  // An early record's name followed by another character is no early option.
  got.clear();
  boot_with("fooA=1 foo");
  EXPECT_EQ(got, (std::vector<std::string>{"late foo:A=1", "late foo:"}));
  reset_boot_state();
}

std::string words(const char* stem, int from, int to, const char* suffix = "") {
  std::string s;
  for (int i = from; i <= to; i++) s += std::string(stem) + std::to_string(i) + suffix + " ";
  return s;
}

KERNEL_TEST(BootOptions, VectorsHoldThirtyThreeStrings) {
  // The path and 32 arguments fit; the 33rd word overflows, and what follows is ignored.
  boot_with(words("w", 1, 33) + "later e=1");
  Strings argv = vec(krevo::argv_init);
  ASSERT_EQ(argv.size(), 33u);
  EXPECT_EQ(argv[32], "w32");
  ASSERT_NE(krevo::panic_later, nullptr);
  EXPECT_STREQ(krevo::panic_later, "init");
  EXPECT_STREQ(krevo::panic_param, "w33");
  EXPECT_EQ(vec(krevo::envp_init).size(), 2u);

  // The two defaults and 31 more fit; the 32nd extra environment string overflows.
  boot_with(words("e", 1, 32, "=v"));
  EXPECT_EQ(vec(krevo::envp_init).size(), 33u);
  ASSERT_NE(krevo::panic_later, nullptr);
  EXPECT_STREQ(krevo::panic_later, "env");
  EXPECT_STREQ(krevo::panic_param, "e32=v");

  // Behind "--" alike.
  boot_with("-- " + words("a", 1, 33));
  EXPECT_EQ(vec(krevo::argv_init).size(), 33u);
  ASSERT_NE(krevo::panic_later, nullptr);
  EXPECT_STREQ(krevo::panic_later, "init");
  EXPECT_STREQ(krevo::panic_param, "a33");

  // "init=" after a full vector discards every argument, the last slot's too.
  boot_with(words("w", 1, 32) + "init=/bin/sh z");
  EXPECT_EQ(krevo::panic_later, nullptr);
  EXPECT_EQ(vec(krevo::argv_init), (Strings{"init", "z"}));
  for (int i = 2; i <= krevo::MAX_INIT_ARGS; i++) EXPECT_EQ(krevo::argv_init[i], nullptr) << i;
  reset_boot_state();
}

}  // namespace

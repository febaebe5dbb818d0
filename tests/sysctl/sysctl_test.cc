// The generic sysctl value handlers, driven through their (entry, write, user buffer,
// length, position) form with kernel buffers passed as user ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/cred.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/sysctl.h>
#include "asm/uaccess.h"

using namespace krevo;

namespace {

struct Io {
  int ret;
  size_t len;       // what the handler reported
  loff_t pos;       // the position after the call
  std::string out;  // what a read produced
};

// One call: a write of text (at pos), or with text null a read of up to room bytes.
Io call(ctl_table* t, const char* text, loff_t pos = 0, size_t room = 200) {
  size_t n = text ? std::strlen(text) : room;
  char* buf = static_cast<char*>(krevo_test::arena_alloc(n + 1));
  std::memset(buf, 0, n + 1);
  if (text) std::memcpy(buf, text, n);
  size_t len = n;
  mm_segment_t fs = get_fs();
  set_fs(KERNEL_DS);
  int ret = t->proc_handler(t, text != nullptr, buf, &len, &pos);
  set_fs(fs);
  Io io{ret, len, pos, text ? std::string() : std::string(buf, len)};
  krevo_test::arena_free(buf);
  return io;
}

ctl_table entry(const char* name, void* data, int maxlen, proc_handler_t* h, void* min = nullptr,
                void* max = nullptr) {
  return ctl_table{name, data, maxlen, 0644, nullptr, h, nullptr, min, max};
}

KERNEL_TEST(SysctlInt, WritesByTheNumberRules) {
  struct Case {
    const char* text;
    int ret;
    std::vector<int> vals;  // the two elements afterwards (both start at 77)
    size_t len;             // bytes reported written when it succeeds
  };
  const Case cases[] = {
      {"5", 0, {5, 77}, 1},
      {"5 6 7", 0, {5, 6}, 5},  // the vector is full: the rest is taken
      {"  9\n", 0, {9, 77}, 4},
      {"0x10\t010", 0, {16, 8}, 8},
      {"-12 -0", 0, {-12, 0}, 6},
      {"-2147483648 2147483647", 0, {INT32_MIN, INT32_MAX}, 22},
      {"2147483648", -EINVAL, {77, 77}, 0},
      {"-2147483649", -EINVAL, {77, 77}, 0},
      {"4294967297", -EINVAL, {77, 77}, 0},   // beyond 32 bits: refused, not wrapped
      {"-", -EINVAL, {77, 77}, 0},
      {"x1", -EINVAL, {77, 77}, 0},
      {" \n ", -EINVAL, {77, 77}, 0},
      {"3,4", -EINVAL, {77, 77}, 0},
      {"1 x", -EINVAL, {1, 77}, 0},           // what came before the failure stays
      {"00000000000000000001", 0, {1, 77}, 20},
      {"000000000000000000001", -EINVAL, {77, 77}, 0},  // fills all 21 characters
  };
  static int v[2];
  ctl_table t = entry("v", v, sizeof v, proc_dointvec);
  for (const Case& c : cases) {
    v[0] = v[1] = 77;
    Io io = call(&t, c.text);
    EXPECT_EQ(io.ret, c.ret) << c.text;
    EXPECT_EQ(std::vector<int>(v, v + 2), c.vals) << c.text;
    if (!c.ret) {
      EXPECT_EQ(io.len, c.len) << c.text;
      EXPECT_EQ(io.pos, static_cast<loff_t>(c.len)) << c.text;
    }
  }
}

KERNEL_TEST(SysctlInt, ReadsTabSeparatedWithinTheRoom) {
  static int v[3] = {1, -2, 300};
  ctl_table t = entry("v", v, sizeof v, proc_dointvec);
  Io io = call(&t, nullptr);
  EXPECT_EQ(io.ret, 0);
  EXPECT_EQ(io.out, "1\t-2\t300\n");
  EXPECT_EQ(io.pos, 9);
  EXPECT_EQ(call(&t, nullptr, 0, 4).out, "1\t-2");
  EXPECT_EQ(call(&t, nullptr, 0, 8).out, "1\t-2\t300");
  // Only a read at position 0 gives anything.
  Io later = call(&t, nullptr, 9);
  EXPECT_EQ(later.ret, 0);
  EXPECT_EQ(later.len, 0u);
  static unsigned u[1] = {4000000000u};
  ctl_table tu = entry("u", u, sizeof u, proc_douintvec);
  EXPECT_EQ(call(&tu, nullptr).out, "4000000000\n");
  EXPECT_EQ(call(&tu, "-1").ret, -EINVAL);
  EXPECT_EQ(call(&tu, "4294967295").ret, 0);
  EXPECT_EQ(u[0], 4294967295u);
}

KERNEL_TEST(SysctlInt, BoundsAndJiffies) {
  static int strict_copy = 1;
  static int lo = -1, hi = 1;
  ctl_table t = entry("sysctl_writes_strict", &strict_copy, 4, proc_dointvec_minmax, &lo, &hi);
  EXPECT_EQ(call(&t, "2").ret, -EINVAL);
  EXPECT_EQ(strict_copy, 1);
  EXPECT_EQ(call(&t, "-1").ret, 0);
  EXPECT_EQ(strict_copy, -1);
  EXPECT_EQ(call(&t, "-2").ret, -EINVAL);

  static int j = 5000;
  ctl_table tj = entry("printk_ratelimit", &j, 4, proc_dointvec_jiffies);
  EXPECT_EQ(call(&tj, nullptr).out, "5\n");
  EXPECT_EQ(call(&tj, "100000").ret, 0);
  EXPECT_EQ(j, 100000000);
  EXPECT_EQ(call(&tj, "2147484").ret, -EINVAL);
  EXPECT_EQ(call(&tj, "-3").ret, 0);
  EXPECT_EQ(j, -3000);
  j = -3999;
  EXPECT_EQ(call(&tj, nullptr).out, "-3\n");  // toward zero, sign kept

  static int uj = 0;
  ctl_table tu = entry("u", &uj, 4, proc_dointvec_userhz_jiffies);
  EXPECT_EQ(call(&tu, "214748300").ret, 0);
  EXPECT_EQ(uj, 2147483000);
  EXPECT_EQ(call(&tu, nullptr).out, "214748300\n");
  EXPECT_EQ(call(&tu, "214748301").ret, -EINVAL);

  static int mj = 0;
  ctl_table tm = entry("m", &mj, 4, proc_dointvec_ms_jiffies);
  EXPECT_EQ(call(&tm, "250").ret, 0);
  EXPECT_EQ(mj, 250);
  EXPECT_EQ(call(&tm, nullptr).out, "250\n");
  EXPECT_EQ(call(&tm, "-1").ret, -EINVAL);
  EXPECT_EQ(call(&tm, "2147483648").ret, -EINVAL);
  EXPECT_EQ(mj, 250);
}

KERNEL_TEST(SysctlPolicy, WritesAtAPositionFollowThePolicy) {
  static int panic_copy = 0;
  ctl_table t = entry("panic", &panic_copy, 4, proc_dointvec);
  LogCapture log;
  // Strict: a second write() continuing at position 4 changes nothing and succeeds.
  sysctl_writes_strict = SYSCTL_WRITES_STRICT;
  Io first = call(&t, "10 ");
  EXPECT_EQ(first.ret, 0);
  Io second = call(&t, "20", 4);
  EXPECT_EQ(second.ret, 0);
  EXPECT_EQ(second.len, 2u);
  EXPECT_EQ(second.pos, 6);
  EXPECT_EQ(panic_copy, 10);
  // Legacy: as if at position 0, silently.
  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  EXPECT_EQ(call(&t, "30", 4).ret, 0);
  EXPECT_EQ(panic_copy, 30);
  EXPECT_EQ(log.text().find("wrote to"), std::string::npos);
  // Warn: the same, with the warning once per boot.
  sysctl_writes_strict = SYSCTL_WRITES_WARN;
  EXPECT_EQ(call(&t, "40", 4).ret, 0);
  EXPECT_EQ(call(&t, "50", 4).ret, 0);
  EXPECT_EQ(panic_copy, 50);
  std::string text = strip_log_times(log.text());
  const std::string warning =
      "ktest wrote to panic when file position was not 0!\nThis will not be supported in the "
      "future. To silence this\nwarning, set kernel.sysctl_writes_strict = -1\n";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  sysctl_writes_strict = SYSCTL_WRITES_STRICT;
}

KERNEL_TEST(SysctlString, PiecesPositionsAndLimits) {
  static char s[8] = "core";
  ctl_table t = entry("core_pattern", s, sizeof s, proc_dostring);
  sysctl_writes_strict = SYSCTL_WRITES_STRICT;
  // Two pieces are joined; the position advances by the whole length.
  EXPECT_EQ(call(&t, "ab").ret, 0);
  Io second = call(&t, "cd\nxyz", 2);
  EXPECT_EQ(second.ret, 0);
  EXPECT_EQ(second.pos, 8);
  EXPECT_STREQ(s, "abcd");
  // Beyond the current string: ignored, successfully.
  Io beyond = call(&t, "zz", 5);
  EXPECT_EQ(beyond.ret, 0);
  EXPECT_EQ(beyond.pos, 5);
  EXPECT_STREQ(s, "abcd");
  // At most maxlen - 1 characters are kept.
  EXPECT_EQ(call(&t, "0123456789").ret, 0);
  EXPECT_STREQ(s, "0123456");
  // Reads: the rest of the string from the position, then a newline if there is room.
  EXPECT_EQ(call(&t, nullptr).out, "0123456\n");
  EXPECT_EQ(call(&t, nullptr, 4).out, "456\n");
  EXPECT_EQ(call(&t, nullptr, 0, 3).out, "012");
  EXPECT_EQ(call(&t, nullptr, 9).len, 0u);
  // Other policies start again at the beginning.
  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  EXPECT_EQ(call(&t, "new", 3).ret, 0);
  EXPECT_STREQ(s, "new");
  sysctl_writes_strict = SYSCTL_WRITES_STRICT;
}

KERNEL_TEST(SysctlUlong, SkipsWhatDoesNotFit) {
  static unsigned long v[3] = {1, 2, 3};
  static unsigned long lo = 10, hi = 100;
  ctl_table t = entry("v", v, sizeof v, proc_doulongvec_minmax);
  EXPECT_EQ(call(&t, "-5").ret, 0);  // negative: unchanged, success
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(call(&t, "7 -1 4294967296").ret, 0);
  EXPECT_EQ(std::vector<unsigned long>(v, v + 3), (std::vector<unsigned long>{7, 2, 3}));
  EXPECT_EQ(call(&t, "x").ret, -EINVAL);
  EXPECT_EQ(call(&t, nullptr).out, "7\t2\t3\n");
  ctl_table tb = entry("b", v, sizeof v, proc_doulongvec_minmax, &lo, &hi);
  EXPECT_EQ(call(&tb, "5 50 500").ret, 0);
  EXPECT_EQ(std::vector<unsigned long>(v, v + 3), (std::vector<unsigned long>{7, 50, 3}));
  ctl_table tm = entry("m", v, sizeof v, proc_doulongvec_ms_jiffies_minmax);
  EXPECT_EQ(call(&tm, "1500").ret, 0);
  EXPECT_EQ(v[0], 1500u);
  EXPECT_EQ(call(&tm, nullptr).out, "1500\t50\t3\n");
}

KERNEL_TEST(SysctlBitmap, RangeListsInAndOut) {
  static unsigned long bits[2];
  static unsigned long* bitmap = bits;
  ctl_table t = entry("ip_local_reserved_ports", &bitmap, 64, proc_do_large_bitmap);
  EXPECT_EQ(call(&t, "1-3,7").ret, 0);
  EXPECT_EQ(bits[0], 0x8Eul);
  EXPECT_EQ(call(&t, nullptr).out, "1-3,7\n");
  for (const char* bad : {"3-1", "64", "-1", "1-64", "1;2", "5-"}) {
    EXPECT_EQ(call(&t, bad).ret, -EINVAL) << bad;
    EXPECT_EQ(bits[0], 0x8Eul) << bad;
  }
  // At position 0 the list replaces the map; later it is added to it.
  EXPECT_EQ(call(&t, "\n\n40,63\n").ret, 0);
  EXPECT_EQ(call(&t, nullptr).out, "40,63\n");
  EXPECT_EQ(call(&t, "0", 7).ret, 0);
  EXPECT_EQ(call(&t, nullptr).out, "0,40,63\n");
  bits[0] = bits[1] = 0;
  EXPECT_EQ(call(&t, nullptr).out, "\n");
}

KERNEL_TEST(SysctlTaint, OnlyAddsAndNeedsTheCapability) {
  static unsigned long unused;
  ctl_table t = entry("tainted", &unused, sizeof unused, proc_taint);
  EXPECT_EQ(call(&t, nullptr).out, "0\n");
  EXPECT_EQ(call(&t, "0x201").ret, 0);
  EXPECT_EQ(get_taint(), 0x201ul);
  EXPECT_EQ(call(&t, "0").ret, 0);
  EXPECT_EQ(get_taint(), 0x201ul);
  EXPECT_EQ(call(&t, nullptr).out, "513\n");
  // Without CAP_SYS_ADMIN a write is refused; reading is allowed.
  static cred plain = init_cred;
  plain.cap_effective = {};
  const cred* saved = current->cred;
  current->cred = &plain;
  EXPECT_EQ(call(&t, "0x40").ret, -EPERM);
  EXPECT_EQ(call(&t, nullptr).ret, 0);
  current->cred = saved;
  EXPECT_EQ(get_taint(), 0x201ul);
}

KERNEL_TEST(SysctlCoredump, UnsafePatternWarning) {
  static int lo = 0, hi = 2;
  ctl_table t = entry("suid_dumpable", &suid_dumpable, 4, proc_dointvec_minmax_coredump, &lo, &hi);
  LogCapture log;
  std::strcpy(core_pattern, "core");
  EXPECT_EQ(call(&t, "2").ret, 0);
  EXPECT_NE(log.text().find("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                            "Pipe handler or fully qualified core dump path required.\n"
                            "Set kernel.core_pattern before fs.suid_dumpable.\n"),
            std::string::npos);
  EXPECT_EQ(call(&t, "3").ret, -EINVAL);
  log.clear();
  std::strcpy(core_pattern, "|/sbin/dump");
  EXPECT_EQ(call(&t, nullptr).out, "2\n");
  EXPECT_EQ(log.text().find("Unsafe"), std::string::npos);
  suid_dumpable = 0;
  std::strcpy(core_pattern, "core");
}

KERNEL_TEST(Sysctl, UserBuffersThatFault) {
  static int v = 1;
  ctl_table t = entry("v", &v, 4, proc_dointvec);
  char* buf = static_cast<char*>(krevo_test::arena_alloc(8));
  std::strcpy(buf, "5");
  size_t len = 1;
  loff_t pos = 0;
  // With the user limit in force a kernel address is no user buffer.
  set_fs(USER_DS);
  EXPECT_EQ(proc_dointvec(&t, 1, buf, &len, &pos), -EFAULT);
  len = 8;
  EXPECT_EQ(proc_dointvec(&t, 0, buf, &len, &pos), -EFAULT);
  krevo_test::arena_free(buf);
  EXPECT_EQ(v, 1);
}

}  // namespace

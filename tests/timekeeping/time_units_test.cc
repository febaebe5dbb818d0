// Time units and records: the jiffies conversions and their saturation, normalisation,
// the calendar against the host C library, the time counter, and the time system calls.
// 64-bit host time, so the C library's calendar covers the years compared.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "time_board.h"
#include <krevo/timecounter.h>
#include "user_pages.h"

using namespace krevo;
using namespace time_test;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

TEST(TimeUnits, JiffiesConversions) {
  EXPECT_EQ(MAX_JIFFY_OFFSET, 1073741822ul);
  struct {
    unsigned in;
    unsigned long out;
  } usecs[] = {{0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {4294965296u, 4294966},
               {4294965297u, MAX_JIFFY_OFFSET}, {~0u, MAX_JIFFY_OFFSET}};
  for (auto c : usecs) EXPECT_EQ(__usecs_to_jiffies(c.in), c.out) << c.in;
  EXPECT_EQ(__msecs_to_jiffies(5), 5u);
  EXPECT_EQ(__msecs_to_jiffies(0x7fffffffu), 0x7fffffffu);
  EXPECT_EQ(__msecs_to_jiffies(0x80000000u), MAX_JIFFY_OFFSET);
  EXPECT_EQ(msecs_to_jiffies(~0u), MAX_JIFFY_OFFSET);
  EXPECT_EQ(jiffies_to_msecs(1234), 1234u);
  EXPECT_EQ(jiffies_to_usecs(1234), 1234000u);

  struct {
    s64 sec;
    long nsec;
    unsigned long out;
  } ts[] = {{0, 0, 0}, {0, 1, 1}, {0, 1000000, 1}, {0, 1000001, 2}, {1, 999999999, 2000},
            {1073740, 0, 1073740000}, {1073741, 0, 1073741000}, {5000000, 7, 1073741000},
            {-1, 0, 1073741000}};
  for (auto c : ts) {
    timespec64 t = {c.sec, c.nsec};
    EXPECT_EQ(timespec64_to_jiffies(&t), c.out) << c.sec << "." << c.nsec;
  }
  krevo::timeval tv = {1, 1};
  EXPECT_EQ(timeval_to_jiffies(&tv), 1001u);
  tv = {-1, 0};
  EXPECT_EQ(timeval_to_jiffies(&tv), 1073741000u);
  timespec64 back;
  jiffies_to_timespec64(4294967295ul, &back);
  EXPECT_EQ(back.tv_sec, 4294967);
  EXPECT_EQ(back.tv_nsec, 295000000);
  jiffies_to_timeval(1500, &tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  EXPECT_EQ(jiffies_to_clock_t(19), 1);
  EXPECT_EQ(jiffies_to_clock_t(4294967295ul), 429496729);
  EXPECT_EQ(clock_t_to_jiffies(429496728), 4294967280ul);
  EXPECT_EQ(clock_t_to_jiffies(429496729), 4294967295ul);
  EXPECT_EQ(jiffies_64_to_clock_t(1ull << 40), (1ull << 40) / 10);
  EXPECT_EQ(nsec_to_clock_t(25000000), 2u);
  EXPECT_EQ(nsecs_to_jiffies64(5ull << 40), (5ull << 40) / 1000000);
  EXPECT_EQ(nsecs_to_jiffies(1ull << 62), static_cast<unsigned long>((1ull << 62) / 1000000));
}

TEST(TimeUnits, RecordsAndNormalisation) {
  krevo::timespec t = ns_to_timespec(-1);
  EXPECT_EQ(t.tv_sec, -1);
  EXPECT_EQ(t.tv_nsec, 999999999);
  timespec64 t64 = ns_to_timespec64(0);
  EXPECT_EQ(t64.tv_sec, 0);
  EXPECT_EQ(t64.tv_nsec, 0);
  t64 = ns_to_timespec64(-1500000000ll);
  EXPECT_EQ(t64.tv_sec, -2);
  EXPECT_EQ(t64.tv_nsec, 500000000);
  krevo::timeval v = ns_to_timeval(2000001999);
  EXPECT_EQ(v.tv_sec, 2);
  EXPECT_EQ(v.tv_usec, 1);
  set_normalized_timespec64(&t64, 5, -2500000000ll);
  EXPECT_EQ(t64.tv_sec, 2);
  EXPECT_EQ(t64.tv_nsec, 500000000);
  set_normalized_timespec(&t, 1, 3999999999ll);
  EXPECT_EQ(t.tv_sec, 4);
  EXPECT_EQ(t.tv_nsec, 999999999);

  krevo::timespec big = {2000000000, 600000000};
  t = timespec_add_safe(big, big);
  EXPECT_EQ(t.tv_sec, 2147483647);
  EXPECT_EQ(t.tv_nsec, 200000000);
  t = timespec_add_safe({1, 600000000}, {2, 600000000});
  EXPECT_EQ(t.tv_sec, 4);
  EXPECT_EQ(t.tv_nsec, 200000000);
  t64 = timespec64_add_safe({TIME64_MAX - 1, 0}, {5, 0});
  EXPECT_EQ(t64.tv_sec, TIME64_MAX);
  EXPECT_EQ(t64.tv_nsec, 0);
  EXPECT_EQ(ktime_add_safe(KTIME_MAX - 5, 10), KTIME_MAX);
  EXPECT_EQ(ktime_set(9223372036, 0), KTIME_MAX);
  EXPECT_EQ(ktime_set(9223372035, 5), 9223372035000000005ll);

  krevo::timespec f = {10, 123456789};
  EXPECT_EQ(timespec_trunc(f, 1).tv_nsec, 123456789);
  EXPECT_EQ(timespec_trunc(f, 1000).tv_nsec, 123456000);
  EXPECT_EQ(timespec_trunc(f, 1000000000).tv_nsec, 0);
}

KERNEL_TEST(TimeUnits, BadGranularityWarnsAndKeepsTheTime) {
  krevo::timespec f = {10, 123456789};
  EXPECT_EQ(timespec_trunc(f, 0).tv_nsec, 123456789);
  EXPECT_EQ(timespec_trunc(f, 1000000001).tv_nsec, 123456789);
}

TEST(TimeUnits, CalendarMatchesTheCLibrary) {
  EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800u);
  EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0u);
  EXPECT_EQ(mktime64(1999, 12, 31, 24, 0, 0), 946684800u);  // hour 24 carries
  krevo::tm r;
  time64_to_tm(951868799, 0, &r);
  EXPECT_EQ(r.tm_year, 100);
  EXPECT_EQ(r.tm_mon, 1);
  EXPECT_EQ(r.tm_mday, 29);
  EXPECT_EQ(r.tm_hour, 23);
  EXPECT_EQ(r.tm_min, 59);
  EXPECT_EQ(r.tm_sec, 59);
  EXPECT_EQ(r.tm_wday, 2);
  EXPECT_EQ(r.tm_yday, 59);
  time64_to_tm(-1, 0, &r);
  EXPECT_EQ(r.tm_year, 69);
  EXPECT_EQ(r.tm_mon, 11);
  EXPECT_EQ(r.tm_mday, 31);
  EXPECT_EQ(r.tm_hour, 23);
  EXPECT_EQ(r.tm_wday, 3);
  EXPECT_EQ(r.tm_yday, 364);

  // Every 7 days and 13 hours plus some seconds from 1600 to 2500, both ways, and with
  // offsets of a day either way.
  for (s64 t = -11676096000ll; t < 16725225600ll; t += 7 * 86400 + 13 * 3600 + 1237) {
    for (int offset : {0, -86400, 86400, 19800}) {
      static_assert(sizeof(std::time_t) == 8);
      std::time_t ht = static_cast<std::time_t>(t + offset);
      ::tm ref;
      ASSERT_NE(gmtime_r(&ht, &ref), nullptr);
      time64_to_tm(t, offset, &r);
      ASSERT_EQ(r.tm_year, ref.tm_year) << t << " " << offset;
      ASSERT_EQ(r.tm_mon, ref.tm_mon) << t;
      ASSERT_EQ(r.tm_mday, ref.tm_mday) << t;
      ASSERT_EQ(r.tm_hour, ref.tm_hour) << t;
      ASSERT_EQ(r.tm_min, ref.tm_min) << t;
      ASSERT_EQ(r.tm_sec, ref.tm_sec) << t;
      ASSERT_EQ(r.tm_wday, ref.tm_wday) << t;
      ASSERT_EQ(r.tm_yday, ref.tm_yday) << t;
    }
    if (t < 0) continue;  // the unsigned result covers 1970 on
    std::time_t ht = static_cast<std::time_t>(t);
    ::tm ref;
    ASSERT_NE(gmtime_r(&ht, &ref), nullptr);
    ASSERT_EQ(static_cast<s64>(mktime64(static_cast<unsigned>(ref.tm_year + 1900),
                                        static_cast<unsigned>(ref.tm_mon + 1),
                                        static_cast<unsigned>(ref.tm_mday),
                                        static_cast<unsigned>(ref.tm_hour),
                                        static_cast<unsigned>(ref.tm_min),
                                        static_cast<unsigned>(ref.tm_sec))),
              static_cast<s64>(timegm(&ref)))
        << t;
  }
}

u64 g_counter;
u64 counter_read(const cyclecounter*) { return g_counter; }

KERNEL_TEST(TimeUnits, TimeCounterCarriesTheFraction) {
  static cyclecounter cc;
  static timecounter tc;
  cc = {counter_read, CLOCKSOURCE_MASK(32), 3, 1};  // 1.5 ns a cycle
  g_counter = 0xFFFFFFF0u;
  timecounter_init(&tc, &cc, 1000);
  EXPECT_EQ(tc.mask, 1u);
  g_counter = 0xFFFFFFF1u;
  EXPECT_EQ(timecounter_read(&tc), 1001u);  // 1.5 ns: the half carried
  g_counter = 0x00000000u;                   // 15 cycles later, across the wrap
  EXPECT_EQ(timecounter_read(&tc), 1001u + 22u + 1u);  // 22.5 + 0.5
  EXPECT_EQ(timecounter_cyc2time(&tc, 2), tc.nsec + 3);
  EXPECT_EQ(timecounter_cyc2time(&tc, 0xFFFFFFFEu), tc.nsec - 3);
}

// --- System calls ----------------------------------------------------------------------

KERNEL_TEST_ON(TimeBoard, TimeCalls, SettimeofdayChecksAndTheFirstZoneWarp) {
  bind_test_clock();
  g_cycles = 100ull * 27000000;
  update_wall_time();
  timespec64 tv = {0, 1000000000};
  EXPECT_EQ(do_sys_settimeofday64(&tv, nullptr), -EINVAL);
  krevo::timezone bad = {901, 0};
  EXPECT_EQ(do_sys_settimeofday64(nullptr, &bad), -EINVAL);
  bad.tz_minuteswest = -901;
  EXPECT_EQ(do_sys_settimeofday64(nullptr, &bad), -EINVAL);
  s64 wall = tk_core.tk.wall_sec;
  // The first call with a zone: the clock kept local time, one hour east: -3600 s.
  krevo::timezone east = {-60, 0};
  EXPECT_EQ(do_sys_settimeofday64(nullptr, &east), 0);
  EXPECT_EQ(tk_core.tk.wall_sec, wall - 3600);
  EXPECT_EQ(persistent_clock_is_local, 1);
  EXPECT_EQ(sys_tz.tz_minuteswest, -60);
  EXPECT_EQ(do_sys_settimeofday64(nullptr, &east), 0);
  EXPECT_EQ(tk_core.tk.wall_sec, wall - 3600);  // only once
  tv = {kBootSeconds + 7200, 0};
  EXPECT_EQ(do_sys_settimeofday64(&tv, nullptr), 0);
  EXPECT_EQ(tk_core.tk.wall_sec, kBootSeconds + 7200);
  sys_tz = {0, 0};
}

TEST(TimeCalls, ThroughUserMemory) {
  TimeBoard b;
  UserPages pages{b.env(), {Page::Mapped, Page::Hole}};
  constexpr u32 kHole = UserPages::kPage;
  pages.run_with_user_limit([&] {
    auto* tloc = static_cast<s32*>(pages.user(0));
    EXPECT_EQ(sys_time(tloc), static_cast<long>(kBootSeconds));
    EXPECT_EQ(sys_time(nullptr), static_cast<long>(kBootSeconds));
    EXPECT_EQ(sys_time(static_cast<s32*>(pages.user(kHole))), -EFAULT);

    auto* utv = static_cast<krevo::timeval*>(pages.user(16));
    auto* utz = static_cast<krevo::timezone*>(pages.user(32));
    EXPECT_EQ(sys_gettimeofday(utv, utz), 0);
    EXPECT_EQ(sys_gettimeofday(static_cast<krevo::timeval*>(pages.user(kHole)), nullptr), -EFAULT);

    // settimeofday: microseconds of a million are refused.
    s32 words[2] = {static_cast<s32>(kBootSeconds + 50), 1000000};
    ASSERT_EQ(copy_to_user(pages.user(48), words, 8), 0u);
    EXPECT_EQ(sys_settimeofday(static_cast<krevo::timeval*>(pages.user(48)), nullptr), -EINVAL);
    words[1] = 250000;
    ASSERT_EQ(copy_to_user(pages.user(48), words, 8), 0u);
    EXPECT_EQ(sys_settimeofday(static_cast<krevo::timeval*>(pages.user(48)), nullptr), 0);
    EXPECT_EQ(tk_core.tk.wall_sec, kBootSeconds + 50);
    EXPECT_EQ(tk_core.tk.mono.nsec_shifted >> tk_core.tk.mono.shift, 250000000u);
    EXPECT_EQ(sys_settimeofday(static_cast<krevo::timeval*>(pages.user(kHole)), nullptr), -EFAULT);

    s32 secs = static_cast<s32>(kBootSeconds + 99);
    ASSERT_EQ(copy_to_user(pages.user(64), &secs, 4), 0u);
    EXPECT_EQ(sys_stime(static_cast<s32*>(pages.user(64))), 0);
    EXPECT_EQ(get_seconds(), kBootSeconds + 99);

    // adjtimex: a read of the state (unsynchronised after the clock was set).
    krevo::timex tx{};
    ASSERT_EQ(copy_to_user(pages.user(128), &tx, sizeof(tx)), 0u);
    EXPECT_EQ(sys_adjtimex(static_cast<krevo::timex*>(pages.user(128))), TIME_ERROR);
    ASSERT_EQ(copy_from_user(&tx, pages.user(128), sizeof(tx)), 0u);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.time_sec, static_cast<s32>(kBootSeconds + 99));
    EXPECT_TRUE(tx.status & STA_UNSYNC);
    EXPECT_EQ(sys_adjtimex(static_cast<krevo::timex*>(pages.user(kHole))), -EFAULT);
  });
  std::uint8_t* host = pages.host(16);
  s32 sec;
  std::memcpy(&sec, host, 4);
  EXPECT_EQ(sec, static_cast<s32>(kBootSeconds));
  std::memcpy(&sec, pages.host(0), 4);
  EXPECT_EQ(sec, static_cast<s32>(kBootSeconds));
}

}  // namespace

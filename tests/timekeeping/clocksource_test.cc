// Clock sources: the conversion factors and limits, the list by rating, the choice after
// booting, the override and unbind controls and the boot options.
#include <gtest/gtest.h>

#include <string>

#include "time_board.h"
#include "log_capture.h"

using namespace krevo;
using namespace time_test;

namespace {

KERNEL_TEST(Clocksource, MultShiftFor27MHz) {
  u32 mult, shift;
  clocks_calc_mult_shift(&mult, &shift, 27000000, 1000000000, 600);
  EXPECT_EQ(shift, 24u);
  EXPECT_EQ(mult, 621378370u);
  // The other direction, as clock events use it: 10^9 ns to 27 MHz ticks.
  clocks_calc_mult_shift(&mult, &shift, 1000000000, 27000000, 600);
  EXPECT_EQ((u64{1000000000} * mult) >> shift, 27000000u);
}

KERNEL_TEST_ON(TimeBoard, Clocksource, RegistrationFiguresAndMessages) {
  LogCapture log;
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  EXPECT_EQ(clocksource_jiffies.maxadj, 28160000u);
  EXPECT_EQ(clocksource_jiffies.max_cycles, 0xffffffffull);
  EXPECT_EQ(clocksource_jiffies.max_idle_ns, 1911260446275000ull);
  EXPECT_NE(log.text().find("clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
                            "max_idle_ns: 1911260446275000 ns\n"),
            std::string::npos)
      << log.text();

  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  EXPECT_EQ(clocksource_wktmr.shift, 24u);
  EXPECT_EQ(clocksource_wktmr.mult, 621378370u);
  EXPECT_EQ(clocksource_wktmr.maxadj, 68351620u);
  EXPECT_EQ(clocksource_wktmr.max_cycles, 26744877475ull);
  EXPECT_EQ(clocksource_wktmr.max_idle_ns, 440795203123ull);
  EXPECT_TRUE(clocksource_wktmr.flags & CS_FLAG_HRES_VALID);  // continuous
  EXPECT_FALSE(clocksource_jiffies.flags & CS_FLAG_HRES_VALID);
  // Before booting finishes nothing is chosen: timekeeping stays on jiffies.
  EXPECT_EQ(curr_clocksource, nullptr);
  EXPECT_EQ(tk_core.tk.mono.clock, &clocksource_jiffies);
  EXPECT_EQ(log.text().find("Switched"), std::string::npos);
}

KERNEL_TEST_ON(TimeBoard, Clocksource, DoneBootingSwitchesToWktmr) {
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  EXPECT_EQ(ktime_get_resolution_ns(), 1000000u);  // jiffies
  LogCapture log;
  ASSERT_EQ(clocksource_done_booting(), 0);
  EXPECT_EQ(log.text(), "clocksource: Switched to clocksource wktmr\n");
  EXPECT_EQ(curr_clocksource, &clocksource_wktmr);
  EXPECT_EQ(tk_core.tk.mono.clock, &clocksource_wktmr);
  EXPECT_EQ(ktime_get_resolution_ns(), 37u);
  char buf[4096];
  ASSERT_GT(current_clocksource_show(buf), 0);
  EXPECT_STREQ(buf, "wktmr\n");
  ASSERT_GT(available_clocksource_show(buf), 0);
  EXPECT_STREQ(buf, "wktmr jiffies \n");
}

KERNEL_TEST_ON(TimeBoard, Clocksource, EqualRatingsKeepRegistrationOrder) {
  static clocksource a, b;
  a = {};
  b = {};
  a.read = b.read = test_read;
  a.mask = b.mask = CLOCKSOURCE_MASK(32);
  a.name = "first";
  b.name = "second";
  a.rating = b.rating = 200;
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  ASSERT_EQ(clocksource_register_hz(&a, 1000000), 0);
  ASSERT_EQ(clocksource_register_hz(&b, 1000000), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  EXPECT_EQ(curr_clocksource, &a);
  char buf[4096];
  (void)available_clocksource_show(buf);
  EXPECT_STREQ(buf, "first second jiffies \n");
  // Moved down, it goes behind the equal-rated one... and behind jiffies when lower.
  clocksource_change_rating(&a, 1);
  EXPECT_EQ(curr_clocksource, &b);
  (void)available_clocksource_show(buf);
  EXPECT_STREQ(buf, "second jiffies first \n");
  EXPECT_EQ(clocksource_unregister(&b), 0);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);
  EXPECT_EQ(clocksource_unregister(&b), 0);  // no longer listed
}

KERNEL_TEST_ON(TimeBoard, Clocksource, OverrideAndUnbindControls) {
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  LogCapture log;
  EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);  // periodic ticks: lower rating allowed
  EXPECT_EQ(log.text(), "clocksource: Switched to clocksource jiffies\n");
  EXPECT_EQ(current_clocksource_store("\n", 1), 1);
  EXPECT_EQ(curr_clocksource, &clocksource_wktmr);

  std::string name32(32, 'x');
  EXPECT_EQ(unbind_clocksource_store(name32.c_str(), 32), -EINVAL);
  EXPECT_EQ(current_clocksource_store("", 0), -EINVAL);
  EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
  // The current one is replaced by the next best before it goes.
  EXPECT_EQ(unbind_clocksource_store("wktmr", 5), 5);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);
  // The only one left cannot go.
  EXPECT_EQ(unbind_clocksource_store("jiffies", 7), -EBUSY);
  EXPECT_EQ(clocksource_unregister(&clocksource_jiffies), -EBUSY);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);
}

KERNEL_TEST_ON(TimeBoard, Clocksource, BootOptionsSetTheOverride) {
  LogCapture log;
  char forty[] = "abcdefghijabcdefghijabcdefghijabcdefghij";
  EXPECT_EQ(boot_override_clocksource(forty), 1);
  EXPECT_STREQ(override_name, "abcdefghijabcdefghijabcdefghija");
  char pmtmr[] = "pmtmr";
  EXPECT_EQ(boot_override_clock(pmtmr), 1);
  EXPECT_STREQ(override_name, "acpi_pm");
  char jiffies_name[] = "jiffies";
  EXPECT_EQ(boot_override_clock(jiffies_name), 1);
  EXPECT_STREQ(override_name, "jiffies");
  EXPECT_EQ(log.text(),
            "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n"
            "clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
  // The override holds from the first choice on.
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  ASSERT_EQ(__clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);
}

KERNEL_TEST_ON(TimeBoard, Clocksource, FailedEnableKeepsTheOldSource) {
  ASSERT_EQ(init_jiffies_clocksource(), 0);
  ASSERT_EQ(clocksource_done_booting(), 0);
  clocksource* cs = make_test_clock("test27", 300);
  g_enable_result = -ENODEV;
  tk_core.tk.ntp_error = 12345;
  LogCapture log;
  ASSERT_EQ(__clocksource_register_scale(cs, 1, 27000000), 0);
  EXPECT_EQ(timekeeping_notify(cs), -1);
  EXPECT_EQ(curr_clocksource, &clocksource_jiffies);
  EXPECT_EQ(tk_core.tk.mono.clock, &clocksource_jiffies);
  EXPECT_EQ(tk_core.tk.ntp_error, 0);  // NTP state cleared all the same
  EXPECT_EQ(log.text().find("Switched"), std::string::npos);
  g_enable_result = 0;
  EXPECT_EQ(timekeeping_notify(cs), 0);
  EXPECT_EQ(tk_core.tk.mono.clock, cs);
}

KERNEL_TEST(Clocksource, NameInput) {
  char dst[CS_NAME_LEN];
  EXPECT_EQ(sysfs_get_uname("abc\n", dst, 4), 4);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(sysfs_get_uname("abc", dst, 3), 3);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(sysfs_get_uname("\n", dst, 1), 1);
  EXPECT_STREQ(dst, "");
  char name31[32] = "0123456789012345678901234567890";
  EXPECT_EQ(sysfs_get_uname(name31, dst, 31), 31);
  EXPECT_EQ(sysfs_get_uname(name31, dst, 32), -EINVAL);
  EXPECT_EQ(sysfs_get_uname(name31, dst, 0), -EINVAL);
}

}  // namespace

// Seconds since 1970 to the broken-down Gregorian calendar.
#include <krevo/time.h>

namespace krevo {

namespace {

constexpr int SECS_PER_HOUR = 60 * 60;
constexpr int SECS_PER_DAY = SECS_PER_HOUR * 24;

// First day of each month, and the year's length, common and leap.
constexpr unsigned short kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap(s64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

s64 floor_div(s64 a, s64 b) { return a / b - (a % b != 0 && ((a < 0) != (b < 0))); }

// Leap years from year 1 to the end of year y (floor division, so negative years too).
s64 leaps_thru_end_of(s64 y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

}  // namespace

void time64_to_tm(s64 totalsecs, int offset, tm* result) {
  s64 days = totalsecs / SECS_PER_DAY;
  s64 rem = totalsecs % SECS_PER_DAY + offset;
  while (rem < 0) {
    rem += SECS_PER_DAY;
    --days;
  }
  while (rem >= SECS_PER_DAY) {
    rem -= SECS_PER_DAY;
    ++days;
  }
  result->tm_hour = static_cast<int>(rem / SECS_PER_HOUR);
  rem %= SECS_PER_HOUR;
  result->tm_min = static_cast<int>(rem / 60);
  result->tm_sec = static_cast<int>(rem % 60);

  // 1970-01-01 was a Thursday.
  int wday = static_cast<int>((4 + days) % 7);
  result->tm_wday = wday < 0 ? wday + 7 : wday;

  s64 y = 1970;
  while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
    s64 yg = y + floor_div(days, 365);
    days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
    y = yg;
  }
  result->tm_year = static_cast<int>(y - 1900);
  result->tm_yday = static_cast<int>(days);

  const unsigned short* ip = kMonthStart[is_leap(y) ? 1 : 0];
  int m = 11;
  while (days < ip[m]) m--;
  result->tm_mon = m;
  result->tm_mday = static_cast<int>(days - ip[m] + 1);
}

}  // namespace krevo

// A board for the clock tests: the virtual clock, the wake-up timer starting at a known
// count, and the clock-source list, NTP state and timekeeper as start-up leaves them
// once timekeeping_init has run (on the jiffies clock source).
#pragma once
#include <cstring>

#include <sys/timex.h>

#include "host_errno_off.h"
// The host C library's clock-adjustment macros name the kernel's own constants.
#undef ADJ_OFFSET
#undef ADJ_FREQUENCY
#undef ADJ_MAXERROR
#undef ADJ_ESTERROR
#undef ADJ_STATUS
#undef ADJ_TIMECONST
#undef ADJ_TAI
#undef ADJ_SETOFFSET
#undef ADJ_MICRO
#undef ADJ_NANO
#undef ADJ_TICK
#undef ADJ_OFFSET_SINGLESHOT
#undef ADJ_OFFSET_SS_READ
#undef ADJ_ADJTIME
#undef ADJ_OFFSET_READONLY
#undef STA_PLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_RONLY
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef TIME_ERROR
#include <krevo/clocksource.h>
#include <krevo/jiffies.h>
#include <krevo/timekeeper_internal.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>
#include "krevo_test.h"
#include "asm/time.h"

namespace time_test {

// The wall clock's seconds at power-on: 2017-04-21 12:00:00 UTC.
constexpr std::uint32_t kBootSeconds = 1492776000;

inline sim::Settings time_board_settings() {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  s.wktmr_start = kBootSeconds;
  return s;
}

// Everything the clock code keeps in statics back to its power-on state.
inline void reset_time_state() {
  using namespace krevo;
  INIT_LIST_HEAD(&clocksource_list);
  curr_clocksource = nullptr;
  finished_booting = 0;
  override_name[0] = '\0';
  clocksource_jiffies.list = {};
  clocksource_wktmr.list = {};
  time_state = TIME_OK;
  time_status = STA_UNSYNC;
  tick_usec = 10000;
  time_constant = 2;
  time_offset = time_freq = time_reftime = ntp_tick_adj = 0;
  time_adjust = 0;
  tick_length = tick_length_base = 0;
  timekeeping_suspended = 0;
  persistent_clock_exists = false;
  std::memset(&tk_core.tk, 0, sizeof(tk_core.tk));
  jiffies_64 = static_cast<u64>(INITIAL_JIFFIES);
}

// A 27 MHz counter the test sets itself, so accumulation is exact.
inline krevo::u64 g_cycles;
inline int g_enable_result;
inline krevo::cycle_t test_read(krevo::clocksource*) { return g_cycles; }
inline int test_enable(krevo::clocksource*) { return g_enable_result; }
inline krevo::clocksource g_test_cs;

inline krevo::clocksource* make_test_clock(const char* name, int rating) {
  g_test_cs = {};
  g_test_cs.read = test_read;
  g_test_cs.mask = krevo::CLOCKSOURCE_MASK(64);
  g_test_cs.name = name;
  g_test_cs.rating = rating;
  g_test_cs.flags = krevo::CS_FLAG_CONTINUOUS;
  g_test_cs.enable = test_enable;
  g_enable_result = 0;
  return &g_test_cs;
}

struct TimeBoard {
  krevo_test::KernelEnv e{time_board_settings()};
  TimeBoard() {
    e.run([] {
      reset_time_state();
      krevo::timekeeping_init();
    });
  }
  krevo_test::KernelEnv& env() { return e; }
};

// Timekeeping bound to the test counter at cycle 0: registered (listed only, booting has
// not finished) and switched to directly.
inline void bind_test_clock() {
  g_cycles = 0;
  krevo::clocksource* cs = make_test_clock("test27", 300);
  (void)krevo::__clocksource_register_scale(cs, 1, 27000000);
  krevo::timekeeping_notify(cs);
}

}  // namespace time_test

// Clock sources: free-running counters the timekeeping core reads.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

using cycle_t = u64;
struct module;
struct mutex;

// How the vDSO may read a clock source itself (0: it cannot, user code makes the system
// call).
enum vdso_clock_mode { VDSO_CLOCK_NONE = 0, VDSO_CLOCK_R4K = 1, VDSO_CLOCK_GIC = 2 };

// The platform data word: the clock mode of the user-space time page.
struct arch_clocksource_data {
  s32 vdso_clock_mode;
};

struct clocksource;
using clocksource_read_t = cycle_t (*)(clocksource* cs);

constexpr unsigned long CS_FLAG_CONTINUOUS = 0x01;
constexpr unsigned long CS_FLAG_HRES_VALID = 0x20;
constexpr unsigned long CS_FLAG_UNSTABLE = 0x40;
constexpr unsigned long CS_FLAG_NONSTOP = 0x80;

struct clocksource {
  clocksource_read_t read;
  cycle_t mask;
  u32 mult;  // nominal: ns = cycles * mult >> shift
  u32 shift;
  u64 max_idle_ns;
  u32 maxadj;  // largest multiplier change NTP may make (11% of mult)
  arch_clocksource_data archdata;
  u64 max_cycles;
  const char* name;
  list_head list;
  int rating;
  int (*enable)(clocksource* cs);
  void (*disable)(clocksource* cs);
  unsigned long flags;
  void (*suspend)(clocksource* cs);
  void (*resume)(clocksource* cs);
  module* owner;
};

constexpr cycle_t CLOCKSOURCE_MASK(unsigned bits) {
  return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// Registered clock sources by rating, highest first; the lock of the list, the current
// clock source and the override.
extern list_head clocksource_list;
extern mutex clocksource_mutex;
extern clocksource* curr_clocksource;
extern int finished_booting;
constexpr size_t CS_NAME_LEN = 32;
extern char override_name[CS_NAME_LEN];

// Multiplier and shift that turn counts at `from` Hz into units at `to` Hz (cycles *
// mult >> shift) for intervals of up to `maxsec` seconds without overflowing 64 bits.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);
// Half the nanoseconds of the largest cycle delta that converts without overflow at any
// multiplier within maxadj; that delta goes to *max_cyc when asked.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cyc);

// Registers cs counting at scale * freq Hz (scale 1: Hz; freq 0 keeps cs's own mult and
// shift): computes its factors and limits, lists it by rating and reselects; 0.
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource* cs, u32 hz) {
  return __clocksource_register_scale(cs, 1, hz);
}
inline int clocksource_register_khz(clocksource* cs, u32 khz) {
  return __clocksource_register_scale(cs, 1000, khz);
}
// 0, or -EBUSY when cs is current and nothing could replace it.
[[nodiscard]] int clocksource_unregister(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
void clocksource_suspend();
void clocksource_resume();
void clocksource_mark_unstable(clocksource* cs);
void clocksource_touch_watchdog();
// The first choice, at the end of booting; until then registrations only list.
int clocksource_done_booting();

// Copies a name written to a clock-source control file (a final newline dropped) into a
// buffer of CS_NAME_LEN bytes: cnt, or -EINVAL for 0 or CS_NAME_LEN bytes and more.
[[nodiscard]] ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt);
// The control files' operations: "current_clocksource" (read, write),
// "available_clocksource" (read) and "unbind_clocksource" (write); reads fill one page.
ssize_t current_clocksource_show(char* buf);
ssize_t current_clocksource_store(const char* buf, size_t count);
ssize_t available_clocksource_show(char* buf);
ssize_t unbind_clocksource_store(const char* buf, size_t count);
// Boot options "clocksource=" and "clock=".
int boot_override_clocksource(char* str);
int boot_override_clock(char* str);

// The jiffies clock sources; the one timekeeping starts on.
extern clocksource clocksource_jiffies;
extern clocksource refined_jiffies;
cycle_t jiffies_read(clocksource* cs);
clocksource* clocksource_default_clock();
int register_refined_jiffies(long cycles_per_second);
int init_jiffies_clocksource();

}  // namespace krevo

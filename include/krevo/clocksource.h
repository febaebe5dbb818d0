// Clock sources: free-running counters the timekeeping core reads.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

using cycle_t = u64;

// How the vDSO may read a clock source itself (0: it cannot, user code makes the system
// call).
enum vdso_clock_mode { VDSO_CLOCK_NONE = 0, VDSO_CLOCK_R4K = 1, VDSO_CLOCK_GIC = 2 };

struct arch_clocksource_data {
  u8 vdso_clock_mode;
};

struct clocksource;
using clocksource_read_t = cycle_t (*)(clocksource* cs);

constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;

struct clocksource {
  clocksource_read_t read;
  cycle_t mask;
  u32 mult;
  u32 shift;
  const char* name;
  list_head list;
  int rating;
  unsigned long flags;
  arch_clocksource_data archdata;
};

constexpr cycle_t CLOCKSOURCE_MASK(unsigned bits) {
  return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// Multiplier and shift that turn counts at `from` Hz into units at `to` Hz (cycles *
// mult >> shift) for intervals of up to `maxsec` seconds without overflowing 64 bits.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);

// Registers cs counting at scale * freq Hz (scale 1: Hz): computes mult and shift and
// lists it for selection by rating; 0.
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource* cs, u32 hz) {
  return __clocksource_register_scale(cs, 1, hz);
}
// The registered clock source of the highest rating (null before any registers).
clocksource* clocksource_best();

}  // namespace krevo

// Busy-wait delays, calibrated by the per-processor delay-loop value (loops per jiffy,
// 1000 jiffies a second). The loops spin without reading a clock.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Loop passes for us microseconds at lpj loops per jiffy: 0x418958 is 2^32 / 10^6
// rounded up, times the tick rate; for nanoseconds the factor is 5 (2^32 / 10^9 rounded
// up) times the tick rate.
constexpr u32 udelay_loops(u32 us, u32 lpj) {
  return static_cast<u32>((static_cast<u64>(us) * lpj * 0x418958ull) >> 32);
}
constexpr u32 ndelay_loops(u32 ns, u32 lpj) {
  return static_cast<u32>((static_cast<u64>(ns) * lpj * 5000ull) >> 32);
}
static_assert(udelay_loops(1, 1000000) == 1000);

void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
inline void udelay(unsigned long us) { __udelay(us); }
inline void ndelay(unsigned long ns) { __ndelay(ns); }

}  // namespace krevo

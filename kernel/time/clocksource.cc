// Clock-source registration (interim: the sources are listed and their conversion
// factors computed; the timekeeping core that would select and read one is not built, so
// nothing reads them but clocksource_best's callers).
#include <krevo/clocksource.h>
#include <krevo/lock_guard.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {
LIST_HEAD(clocksource_list);
DEFINE_SPINLOCK(clocksource_lock);
constexpr u32 NSEC_PER_SEC = 1000000000;
}  // namespace

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec) {
  // The bits the largest interval needs decide how far the multiplier may be shifted.
  u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    tmp = (static_cast<u64>(to) << sft) + from / 2;
    tmp /= from;
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = static_cast<u32>(tmp);
  *shift = sft;
}

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq) {
  if (freq) {
    u64 hz = static_cast<u64>(scale) * freq;
    // Intervals up to 10 minutes or what the mask allows, whichever is shorter.
    u64 sec = cs->mask / hz;
    if (sec > 600) sec = 600;
    if (!sec) sec = 1;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, static_cast<u32>(hz), NSEC_PER_SEC / scale,
                           static_cast<u32>(sec) * scale);
  }
  SpinLockIrqSave g(clocksource_lock);
  // A source registered again (new rate or rating) replaces its earlier listing.
  list_head* pos;
  list_for_each(pos, &clocksource_list) if (pos == &cs->list) {
    list_del(&cs->list);
    break;
  }
  list_add_tail(&cs->list, &clocksource_list);
  return 0;
}

clocksource* clocksource_best() {
  SpinLockIrqSave g(clocksource_lock);
  clocksource* best = nullptr;
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (!best || cs->rating > best->rating) best = cs;
  }
  return best;
}

}  // namespace krevo

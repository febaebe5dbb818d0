// The tick count and the jiffies clock sources.
#include <krevo/clocksource.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>

namespace krevo {

volatile u64 jiffies_64 = static_cast<u64>(INITIAL_JIFFIES);
// The box's little-endian low word of the 64-bit count.
volatile unsigned long& jiffies = *reinterpret_cast<volatile unsigned long*>(&jiffies_64);
seqlock_t jiffies_lock;

namespace {
// One jiffy in nanoseconds, shifted left by 8.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = static_cast<u32>(TICK_NSEC);
}  // namespace

cycle_t jiffies_read(clocksource*) { return static_cast<cycle_t>(jiffies); }

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {0},
    .max_cycles = 10,
    .name = "jiffies",
    .list = {},
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};
clocksource refined_jiffies;

u64 get_jiffies_64() {
  unsigned seq;
  u64 ret;
  do {
    seq = read_seqbegin(&jiffies_lock);
    ret = jiffies_64;
  } while (read_seqretry(&jiffies_lock, seq));
  return ret;
}

int init_jiffies_clocksource() { return __clocksource_register_scale(&clocksource_jiffies, 1, 0); }
core_initcall(init_jiffies_clocksource);

clocksource* clocksource_default_clock() { return &clocksource_jiffies; }

int register_refined_jiffies(long cycles_per_second) {
  refined_jiffies = clocksource_jiffies;
  refined_jiffies.name = "refined-jiffies";
  refined_jiffies.rating++;
  refined_jiffies.list = {};
  u64 cycles_per_tick = (static_cast<u64>(cycles_per_second) + HZ / 2) / HZ;
  u64 shift_hz = (static_cast<u64>(cycles_per_second) << 8) + cycles_per_tick / 2;
  shift_hz /= cycles_per_tick;
  u64 nsec_per_tick = (static_cast<u64>(NSEC_PER_SEC) << 8) + shift_hz / 2;
  nsec_per_tick /= static_cast<u32>(shift_hz);
  refined_jiffies.mult = static_cast<u32>(nsec_per_tick) << JIFFIES_SHIFT;
  return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

}  // namespace krevo

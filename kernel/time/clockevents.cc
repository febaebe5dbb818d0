// Clock-event registration (interim: each processor's device is recorded with its
// conversion factors and bounds; the tick core that would program it is not built).
#include <krevo/clockchips.h>
#include <krevo/clocksource.h>
#include <krevo/lock_guard.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {
clock_event_device* cpu_clockevent[NR_CPUS];
DEFINE_SPINLOCK(clockevents_lock);

u64 ticks_to_ns(unsigned long ticks, u32 freq) {
  return static_cast<u64>(ticks) * 1000000000ull / freq;
}
}  // namespace

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  dev->freq = freq;
  u64 sec = freq ? max_delta / freq : 0;
  if (sec > 600) sec = 600;
  if (!sec) sec = 1;
  if (freq) {
    clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000u, freq, static_cast<u32>(sec));
    dev->min_delta_ns = ticks_to_ns(min_delta, freq);
    dev->max_delta_ns = ticks_to_ns(max_delta, freq);
  }
  unsigned cpu = dev->cpumask ? cpumask_first(dev->cpumask) : smp_processor_id();
  SpinLockIrqSave g(clockevents_lock);
  if (cpu < NR_CPUS) cpu_clockevent[cpu] = dev;
}

clock_event_device* clockevents_device_of(unsigned cpu) {
  SpinLockIrqSave g(clockevents_lock);
  return cpu < NR_CPUS ? cpu_clockevent[cpu] : nullptr;
}

}  // namespace krevo

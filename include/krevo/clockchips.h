// Clock-event devices: per-processor timers that raise an interrupt at a programmed
// point.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned CLOCK_EVT_FEAT_PERIODIC = 0x000001;
constexpr unsigned CLOCK_EVT_FEAT_ONESHOT = 0x000002;
constexpr unsigned CLOCK_EVT_FEAT_C3STOP = 0x000008;
constexpr unsigned CLOCK_EVT_FEAT_PERCPU = 0x000040;

struct clock_event_device {
  void (*event_handler)(clock_event_device* dev);
  int (*set_next_event)(unsigned long delta, clock_event_device* dev);
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;
  u32 shift;
  unsigned long min_delta_ticks;
  unsigned long max_delta_ticks;
  unsigned long freq;
  const char* name;
  int rating;
  int irq;
  unsigned features;
  const struct cpumask* cpumask;
  list_head list;
};

// Computes the conversion factors and bounds of dev for a counter at freq Hz with deltas
// of min_delta to max_delta counts, and registers it for its processor.
void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
// The device registered last for cpu (null when none).
clock_event_device* clockevents_device_of(unsigned cpu);

}  // namespace krevo

// Clock-event devices: per-processor timers that raise an interrupt at a programmed
// point, periodically or once.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/ktime.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct module;

constexpr unsigned CLOCK_EVT_FEAT_PERIODIC = 0x000001;
constexpr unsigned CLOCK_EVT_FEAT_ONESHOT = 0x000002;
constexpr unsigned CLOCK_EVT_FEAT_KTIME = 0x000004;
constexpr unsigned CLOCK_EVT_FEAT_C3STOP = 0x000008;
constexpr unsigned CLOCK_EVT_FEAT_DUMMY = 0x000010;
constexpr unsigned CLOCK_EVT_FEAT_PERCPU = 0x000040;

enum clock_event_state : int {
  CLOCK_EVT_STATE_DETACHED = 0,
  CLOCK_EVT_STATE_SHUTDOWN = 1,
  CLOCK_EVT_STATE_PERIODIC = 2,
  CLOCK_EVT_STATE_ONESHOT = 3,
  CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};


struct clock_event_device {
  void (*event_handler)(clock_event_device* dev);
  int (*set_next_event)(unsigned long delta, clock_event_device* dev);
  int (*set_next_ktime)(ktime_t expires, clock_event_device* dev);
  ktime_t next_event;
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;
  u32 shift;
  clock_event_state state_use_accessors;
  unsigned features;
  unsigned long retries;
  int (*set_state_periodic)(clock_event_device* dev);
  int (*set_state_oneshot)(clock_event_device* dev);
  int (*set_state_oneshot_stopped)(clock_event_device* dev);
  int (*set_state_shutdown)(clock_event_device* dev);
  int (*tick_resume)(clock_event_device* dev);
  void (*broadcast)(const cpumask* mask);
  void (*suspend)(clock_event_device* dev);
  void (*resume)(clock_event_device* dev);
  unsigned long min_delta_ticks;
  unsigned long max_delta_ticks;
  const char* name;
  int rating;
  int irq;
  int bound_on;
  const struct cpumask* cpumask;
  list_head list;
  module* owner;
};

inline clock_event_state clockevent_get_state(const clock_event_device* dev) {
  return dev->state_use_accessors;
}
inline void clockevent_set_state(clock_event_device* dev, clock_event_state s) {
  dev->state_use_accessors = s;
}
inline bool clockevent_state_detached(const clock_event_device* d) { return d->state_use_accessors == CLOCK_EVT_STATE_DETACHED; }
inline bool clockevent_state_shutdown(const clock_event_device* d) { return d->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN; }
inline bool clockevent_state_periodic(const clock_event_device* d) { return d->state_use_accessors == CLOCK_EVT_STATE_PERIODIC; }
inline bool clockevent_state_oneshot(const clock_event_device* d) { return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT; }
inline bool clockevent_state_oneshot_stopped(const clock_event_device* d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

// Registration: the device is offered to the tick layer, then every released device again.
void clockevents_register_device(clock_event_device* dev);
// Stores the tick limits, computes the conversion factors for freq Hz and registers.
void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_config(clock_event_device* dev, u32 freq);
[[nodiscard]] int clockevents_update_freq(clock_event_device* dev, u32 freq);
// Device ticks to nanoseconds, rounded so that converting back gives at least latch ticks.
u64 clockevent_delta2ns(unsigned long latch, clock_event_device* dev);

void clockevents_switch_state(clock_event_device* dev, clock_event_state state);
void clockevents_shutdown(clock_event_device* dev);
int clockevents_tick_resume(clock_event_device* dev);
// Programs an absolute expiry in monotonic nanoseconds; -ETIME for a past one unless forced.
[[nodiscard]] int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force);
[[nodiscard]] int clockevents_program_min_delta(clock_event_device* dev);
void clockevents_exchange_device(clock_event_device* old, clock_event_device* neu);
void clockevents_handle_noop(clock_event_device* dev);
void clockevents_suspend();
void clockevents_resume();
// Gives up dev as cpu's tick device: 0, -EBUSY (in use, no replacement) or -ENODEV.
[[nodiscard]] int clockevents_unbind_device(clock_event_device* dev, int cpu);
// The "unbind_device" and "current_device" files of cpu's "clockevent" device.
ssize_t unbind_device_store(unsigned cpu, const char* buf, size_t count);
ssize_t current_device_show(unsigned cpu, char* buf);
void tick_cleanup_dead_cpu(int cpu);

}  // namespace krevo

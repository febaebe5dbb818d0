// Clock-event devices: tick conversions, the device state machine, programming with the
// device's limits, the registered and released lists, and unbinding a CPU's tick device.
#include <krevo/clockchips.h>
#include <krevo/clocksource.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/math64.h>
#include <krevo/module.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>

#include "asm/page.h"
#include "tick-internal.h"

namespace krevo {

namespace {

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_SPINLOCK(clockevents_lock);
DEFINE_MUTEX(clockevents_mutex);

u64 cev_delta2ns(unsigned long latch, clock_event_device* evt, bool ismax) {
  u64 clc = static_cast<u64>(latch) << evt->shift;
  if (WARN_ON(!evt->mult)) evt->mult = 1;
  u64 rnd = static_cast<u64>(evt->mult) - 1;
  if ((clc >> evt->shift) != static_cast<u64>(latch)) clc = ~0ull;
  // Round up so that converting back gives at least latch ticks; for the maximum of a
  // device faster than 1 GHz leave it out, not to exceed the device's limit.
  if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift))) clc += rnd;
  clc = div_u64(clc, evt->mult);
  return clc > 1000 ? clc : 1000;
}

// The new state's callback runs first; the state is recorded only when it succeeds.
int __clockevents_switch_state(clock_event_device* dev, clock_event_state state) {
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return 0;
  switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
      return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
      if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC)) return -ENOSYS;
      return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
      if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return -ENOSYS;
      return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
      if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
        return -EINVAL;
      return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
  }
  return -ENOSYS;
}

// Called on the CPU that owns the device, under the lock.
int __clockevents_try_unbind(clock_event_device* ced, int cpu) {
  if (clockevent_state_detached(ced)) {
    list_del_init(&ced->list);
    return 0;
  }
  return ced == per_cpu(tick_cpu_device, cpu).evtdev ? -EAGAIN : -EBUSY;
}

// Replaces this CPU's tick device by the best other detached device.
int clockevents_replace(clock_event_device* ced) {
  clock_event_device* newdev = nullptr;
  for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
    auto* dev = list_entry(p, clock_event_device, list);
    if (dev == ced || !clockevent_state_detached(dev)) continue;
    if (!tick_check_replacement(newdev, dev)) continue;
    if (!try_module_get(dev->owner)) continue;
    if (newdev) module_put(newdev->owner);
    newdev = dev;
  }
  if (!newdev) return -EBUSY;
  tick_install_replacement(newdev);
  list_del_init(&ced->list);
  return 0;
}

struct unbind_request {
  clock_event_device* ce;
  int res;
};

void __clockevents_unbind(void* arg) {
  auto* cu = static_cast<unbind_request*>(arg);
  SpinLockIrqSave guard(clockevents_lock);
  int res = __clockevents_try_unbind(cu->ce, smp_processor_id());
  if (res == -EAGAIN) res = clockevents_replace(cu->ce);
  cu->res = res;
}

// Unbinding always runs on the CPU that owns the tick device.
int clockevents_unbind(clock_event_device* ced, int cpu) {
  unbind_request cu = {ced, -ENODEV};
  (void)smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
  return cu.res;
}

}  // namespace

u64 clockevent_delta2ns(unsigned long latch, clock_event_device* evt) {
  return cev_delta2ns(latch, evt, false);
}

void clockevents_switch_state(clock_event_device* dev, clock_event_state state) {
  if (clockevent_get_state(dev) == state) return;
  if (__clockevents_switch_state(dev, state)) return;
  clockevent_set_state(dev, state);
  if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult)) dev->mult = 1;
}

void clockevents_shutdown(clock_event_device* dev) {
  clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
  dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clock_event_device* dev) {
  return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

int clockevents_program_min_delta(clock_event_device* dev) {
  dev->next_event = ktime_add_ns(ktime_get(), dev->min_delta_ns);
  if (clockevent_state_shutdown(dev)) return 0;
  dev->retries++;
  u64 clc = (dev->min_delta_ns * dev->mult) >> dev->shift;
  return dev->set_next_event(static_cast<unsigned long>(clc), dev);
}

int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force) {
  if (WARN_ON_ONCE(expires < 0)) return -ETIME;
  dev->next_event = expires;
  if (clockevent_state_shutdown(dev)) return 0;
  WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
  if (dev->features & CLOCK_EVT_FEAT_KTIME) return dev->set_next_ktime(expires, dev);
  s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
  if (delta <= 0) return force ? clockevents_program_min_delta(dev) : -ETIME;
  u64 d = static_cast<u64>(delta);
  if (d > dev->max_delta_ns) d = dev->max_delta_ns;
  if (d < dev->min_delta_ns) d = dev->min_delta_ns;
  u64 clc = (d * dev->mult) >> dev->shift;
  int rc = dev->set_next_event(static_cast<unsigned long>(static_cast<u32>(clc)), dev);
  return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(clock_event_device* dev) {
  clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
  if (!dev->cpumask) {
    WARN_ON(num_possible_cpus() > 1);
    dev->cpumask = cpumask_of(smp_processor_id());
  }
  SpinLockIrqSave guard(clockevents_lock);
  list_add(&dev->list, &clockevent_devices);
  tick_check_new_device(dev);
  // Released devices get another chance.
  while (!list_empty(&clockevents_released)) {
    auto* d = list_entry(clockevents_released.next, clock_event_device, list);
    list_move(&d->list, &clockevent_devices);
    tick_check_new_device(d);
  }
}

void clockevents_config(clock_event_device* dev, u32 freq) {
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return;
  u64 sec = dev->max_delta_ticks / freq;
  if (!sec) sec = 1;
  else if (sec > 600 && dev->max_delta_ticks > UINT32_MAX) sec = 600;
  clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, static_cast<u32>(sec));
  dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
  dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevents_config(dev, freq);
  clockevents_register_device(dev);
}

int clockevents_update_freq(clock_event_device* dev, u32 freq) {
  unsigned long flags;
  local_irq_save(flags);
  clockevents_config(dev, freq);
  int ret = 0;
  if (clockevent_state_oneshot(dev)) {
    ret = clockevents_program_event(dev, dev->next_event, false);
  } else if (clockevent_state_periodic(dev)) {
    ret = __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
  }
  local_irq_restore(flags);
  return ret;
}

void clockevents_handle_noop(clock_event_device*) {}

void clockevents_exchange_device(clock_event_device* old, clock_event_device* neu) {
  if (old) {
    module_put(old->owner);
    clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
    list_move(&old->list, &clockevents_released);
  }
  if (neu) {
    BUG_ON(!clockevent_state_detached(neu));
    clockevents_shutdown(neu);
  }
}

void clockevents_suspend() {
  for (list_head* p = clockevent_devices.prev; p != &clockevent_devices; p = p->prev) {
    auto* dev = list_entry(p, clock_event_device, list);
    if (dev->suspend && !clockevent_state_detached(dev)) dev->suspend(dev);
  }
}

void clockevents_resume() {
  for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
    auto* dev = list_entry(p, clock_event_device, list);
    if (dev->resume && !clockevent_state_detached(dev)) dev->resume(dev);
  }
}

int clockevents_unbind_device(clock_event_device* ced, int cpu) {
  MutexGuard guard(clockevents_mutex);
  return clockevents_unbind(ced, cpu);
}

ssize_t unbind_device_store(unsigned cpu, const char* buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  ret = -ENODEV;
  MutexGuard guard(clockevents_mutex);
  clock_event_device* ce = nullptr;
  {
    SpinLockIrqSave lock(clockevents_lock);
    for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
      auto* iter = list_entry(p, clock_event_device, list);
      if (!strcmp(iter->name, name)) {
        ret = __clockevents_try_unbind(iter, static_cast<int>(cpu));
        ce = iter;
        break;
      }
    }
  }
  // The tick device of that CPU is replaced on that CPU.
  if (ret == -EAGAIN) ret = clockevents_unbind(ce, static_cast<int>(cpu));
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t current_device_show(unsigned cpu, char* buf) {
  SpinLockIrqSave guard(clockevents_lock);
  clock_event_device* dev = per_cpu(tick_cpu_device, cpu).evtdev;
  if (!dev || !dev->name) {
    buf[0] = '\0';
    return 0;
  }
  return snprintf(buf, PAGE_SIZE, "%s\n", dev->name);
}

void tick_cleanup_dead_cpu(int cpu) {
  SpinLockIrqSave guard(clockevents_lock);
  tick_shutdown(static_cast<unsigned>(cpu));
  while (!list_empty(&clockevents_released)) {
    auto* dev = list_entry(clockevents_released.next, clock_event_device, list);
    list_del(&dev->list);
  }
  for (list_head *p = clockevent_devices.next, *n = p->next; p != &clockevent_devices; p = n, n = p->next) {
    auto* dev = list_entry(p, clock_event_device, list);
    if (cpumask_test_cpu(static_cast<unsigned>(cpu), dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
      BUG_ON(!clockevent_state_detached(dev));
      list_del(&dev->list);
    }
  }
}

}  // namespace krevo

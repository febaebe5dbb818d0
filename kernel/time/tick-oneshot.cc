// One-shot tick mode: programming this CPU's tick device for an absolute expiry and the
// switch of the device to one-shot operation.
#include <krevo/clockchips.h>
#include <krevo/errno.h>
#include "asm/irqflags.h"
#include <krevo/printk.h>
#include <krevo/timekeeping.h>

#include "tick-internal.h"

namespace krevo {

int tick_program_event(ktime_t expires, int force) {
  clock_event_device* dev = tick_cpu_device.mine().evtdev;
  if (unlikely(expires == KTIME_MAX)) {
    // Nothing is due: stop the device until the next real expiry.
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    return 0;
  }
  if (unlikely(clockevent_state_oneshot_stopped(dev))) clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot() {
  clock_event_device* dev = tick_cpu_device.mine().evtdev;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  (void)clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*), ktime_t next_event) {
  newdev->event_handler = handler;
  clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
  (void)clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device*)) {
  tick_device* td = &tick_cpu_device.mine();
  clock_event_device* dev = td->evtdev;
  if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
    pr_info("Clockevents: could not switch to one-shot mode:");
    if (!dev)
      pr_cont(" no tick device\n");
    else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
      pr_cont(" %s is not functional.\n", dev->name);
    else
      pr_cont(" %s does not support one-shot mode.\n", dev->name);
    return -EINVAL;
  }
  td->mode = TICKDEV_MODE_ONESHOT;
  dev->event_handler = handler;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return 0;
}

int tick_oneshot_mode_active() {
  unsigned long flags;
  local_irq_save(flags);
  int ret = tick_cpu_device.mine().mode == TICKDEV_MODE_ONESHOT;
  local_irq_restore(flags);
  return ret;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

}  // namespace krevo

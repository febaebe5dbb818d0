// The tick's common part: choosing each CPU's tick device, the do-timer CPU, the
// periodic tick (in hardware or emulated on a one-shot device), hand-over and sleep.
#include <krevo/clockchips.h>
#include <krevo/interrupt.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/sched.h>
#include <krevo/seqlock.h>
#include <krevo/spinlock.h>
#include <krevo/timekeeping.h>

#include "asm/ptrace.h"
#include "tick-internal.h"

namespace krevo {

DEFINE_PER_CPU(tick_device, tick_cpu_device);
ktime_t tick_next_period;
ktime_t tick_period;
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

namespace {
// A device serves this CPU when its mask holds the CPU and, unless it is local to just
// this CPU, its interrupt can follow the CPU, while the current one is not local.
bool tick_check_percpu(clock_event_device* curdev, clock_event_device* newdev, unsigned cpu) {
  if (!cpumask_test_cpu(cpu, newdev->cpumask)) return false;
  if (cpumask_equal(newdev->cpumask, cpumask_of(cpu))) return true;
  if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned>(newdev->irq))) return false;
  if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu))) return false;
  return true;
}

bool tick_check_preferred(clock_event_device* curdev, clock_event_device* newdev) {
  if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT)) return false;
    if (tick_oneshot_mode_active()) return false;
  }
  return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_setup_device(tick_device* td, clock_event_device* newdev, unsigned cpu, const cpumask* mask) {
  void (*handler)(clock_event_device*) = nullptr;
  ktime_t next_event = 0;
  if (!td->evtdev) {
    // The first device of the system makes its CPU the do-timer CPU.
    if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
      tick_do_timer_cpu = static_cast<int>(cpu);
      tick_next_period = ktime_get();
      tick_period = NSEC_PER_SEC / HZ;
    }
    td->mode = TICKDEV_MODE_PERIODIC;
  } else {
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevents_handle_noop;
  }
  td->evtdev = newdev;
  if (!cpumask_equal(newdev->cpumask, mask)) (void)irq_set_affinity(static_cast<unsigned>(newdev->irq), mask);
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(newdev, 0);
  else
    tick_setup_oneshot(newdev, handler, next_event);
}

// The tick of one period: jiffies and the wall time on the do-timer CPU, then every
// CPU's own tick work.
void tick_periodic(unsigned cpu) {
  if (tick_do_timer_cpu == static_cast<int>(cpu)) {
    write_seqlock(&jiffies_lock);
    tick_next_period = ktime_add(tick_next_period, tick_period);
    do_timer(1);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
  }
  update_process_times(tick_user_mode());
}

}  // namespace

int tick_user_mode() {
  pt_regs* regs = get_irq_regs();
  return regs && ((regs->cp0_status >> 3) & 3) == 2;
}

tick_device* tick_get_device(unsigned cpu) { return &per_cpu(tick_cpu_device, cpu); }

int tick_is_oneshot_available() {
  clock_event_device* dev = tick_cpu_device.mine().evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

int tick_broadcast_oneshot_control(int) {
  clock_event_device* dev = tick_cpu_device.mine().evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

void tick_handle_periodic(clock_event_device* dev) {
  unsigned cpu = smp_processor_id();
  ktime_t next = dev->next_event;
  tick_periodic(cpu);
  // Hardware periodic mode, or the handler was switched to high resolution meanwhile.
  if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev)) return;
  for (;;) {
    next = ktime_add(next, tick_period);
    if (!clockevents_program_event(dev, next, false)) return;
    // Missed ticks count only with a clock source that keeps time without the tick:
    // jiffies-based time would run on with every extra tick and never catch up.
    if (timekeeping_valid_for_hres()) tick_periodic(cpu);
  }
}

void tick_setup_periodic(clock_event_device* dev, int) {
  dev->event_handler = tick_handle_periodic;
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return;
  if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
    clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return;
  }
  ktime_t next;
  unsigned seq;
  do {
    seq = read_seqbegin(&jiffies_lock);
    next = tick_next_period;
  } while (read_seqretry(&jiffies_lock, seq));
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  while (clockevents_program_event(dev, next, false)) next = ktime_add(next, tick_period);
}

bool tick_check_replacement(clock_event_device* curdev, clock_event_device* newdev) {
  if (!tick_check_percpu(curdev, newdev, smp_processor_id())) return false;
  return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(clock_event_device* newdev) {
  tick_device* td = &tick_cpu_device.mine();
  unsigned cpu = smp_processor_id();
  clockevents_exchange_device(td->evtdev, newdev);
  tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT) tick_oneshot_notify();
}

void tick_check_new_device(clock_event_device* newdev) {
  unsigned cpu = smp_processor_id();
  tick_device* td = &per_cpu(tick_cpu_device, cpu);
  clock_event_device* curdev = td->evtdev;
  if (!tick_check_percpu(curdev, newdev, cpu)) return;
  if (!tick_check_preferred(curdev, newdev)) return;
  if (!try_module_get(newdev->owner)) return;
  tick_install_replacement(newdev);
}

void tick_handover_do_timer() {
  if (tick_do_timer_cpu != static_cast<int>(smp_processor_id())) return;
  unsigned cpu = cpumask_first(cpu_online_mask);
  tick_do_timer_cpu = cpu < nr_cpu_ids ? static_cast<int>(cpu) : TICK_DO_TIMER_NONE;
}

void tick_shutdown(unsigned cpu) {
  tick_device* td = &per_cpu(tick_cpu_device, cpu);
  clock_event_device* dev = td->evtdev;
  td->mode = TICKDEV_MODE_PERIODIC;
  if (dev) {
    // The CPU is gone: mark the device detached without calling it.
    clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
    clockevents_exchange_device(dev, nullptr);
    dev->event_handler = clockevents_handle_noop;
    td->evtdev = nullptr;
  }
}

void tick_suspend_local() { clockevents_shutdown(tick_cpu_device.mine().evtdev); }

void tick_resume_local() {
  tick_device* td = &tick_cpu_device.mine();
  (void)clockevents_tick_resume(td->evtdev);
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(td->evtdev, 0);
  else
    tick_resume_oneshot();
}

void tick_suspend() { tick_suspend_local(); }
void tick_resume() { tick_resume_local(); }

void tick_init() {}
void tick_irq_enter() {}

}  // namespace krevo

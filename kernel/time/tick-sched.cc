// The tick in high-resolution mode: a per-CPU timer emulates the periodic tick, the
// do-timer CPU advancing jiffies by the whole periods since the last advance.
#include <krevo/bitops.h>
#include <krevo/hrtimer.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/math64.h>
#include <krevo/seqlock.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>

#include "tick-internal.h"

namespace krevo {

DEFINE_PER_CPU(tick_sched, tick_cpu_sched);
ktime_t last_jiffies_update;
int sched_skew_tick;

namespace {

void tick_do_update_jiffies64(ktime_t now) {
  // A quick check without the lock; the do-timer CPU alone writes.
  if (ktime_sub(now, last_jiffies_update) < tick_period) return;
  write_seqlock(&jiffies_lock);
  s64 delta = ktime_sub(now, last_jiffies_update);
  if (delta < tick_period) {
    write_sequnlock(&jiffies_lock);
    return;
  }
  unsigned long ticks = 0;
  delta = ktime_sub(delta, tick_period);
  last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
  if (unlikely(delta >= tick_period)) {
    s64 incr = tick_period;
    ticks = static_cast<unsigned long>(div64_s64(delta, incr));
    last_jiffies_update = ktime_add(last_jiffies_update, incr * static_cast<s64>(ticks));
  }
  do_timer(ticks + 1);
  tick_next_period = ktime_add(last_jiffies_update, tick_period);
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

}  // namespace

tick_sched* tick_get_tick_sched(unsigned cpu) { return &per_cpu(tick_cpu_sched, cpu); }

void tick_oneshot_notify() { set_bit(0, &tick_cpu_sched.mine().check_clocks); }

void tick_clock_notify() {
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_possible(cpu)) set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

int tick_check_oneshot_change(int allow_nohz) {
  tick_sched* ts = &tick_cpu_sched.mine();
  if (!test_and_clear_bit(0, &ts->check_clocks)) return 0;
  if (ts->nohz_mode != 0) return 0;
  if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available()) return 0;
  return !allow_nohz;
}

hrtimer_restart tick_sched_timer(hrtimer* timer) {
  tick_sched* ts = container_of(timer, tick_sched, sched_timer);
  ktime_t now = ktime_get();
  if (tick_do_timer_cpu == static_cast<int>(smp_processor_id())) tick_do_update_jiffies64(now);
  // Run from outside an interrupt there are no registers and no process times to charge.
  if (get_irq_regs()) update_process_times(tick_user_mode());
  if (unlikely(ts->tick_stopped)) return HRTIMER_NORESTART;
  (void)hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

void tick_setup_sched_timer() {
  tick_sched* ts = &tick_cpu_sched.mine();
  ktime_t now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;
  ktime_t first;
  write_seqlock(&jiffies_lock);
  if (last_jiffies_update == 0) last_jiffies_update = tick_next_period;
  first = last_jiffies_update;
  write_sequnlock(&jiffies_lock);
  hrtimer_set_expires(&ts->sched_timer, first);
  // Spread the CPUs' ticks so that they do not meet at the jiffies lock.
  if (sched_skew_tick) {
    u64 offset = static_cast<u64>(ktime_to_ns(tick_period) >> 1);
    offset = div_u64(offset, num_possible_cpus());
    offset *= smp_processor_id();
    hrtimer_add_expires_ns(&ts->sched_timer, offset);
  }
  (void)hrtimer_forward(&ts->sched_timer, now, tick_period);
  hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
}

void tick_cancel_sched_timer(unsigned cpu) {
  tick_sched* ts = &per_cpu(tick_cpu_sched, cpu);
  if (ts->sched_timer.base) (void)hrtimer_cancel(&ts->sched_timer);
  memset(ts, 0, sizeof(*ts));
}

int skew_tick(char* str) {
  if (get_option(&str, &sched_skew_tick)) return 0;
  return -EINVAL;
}

}  // namespace krevo

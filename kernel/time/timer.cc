// The timer wheel: per-processor bases of 576 hashed buckets (9 levels of 64, each level
// 8 times coarser than the one below). A timer is filed once, by its distance from the
// base's clock, rounded up by one granule of its level, and stays in its bucket until it
// is collected: there is no cascading. The timer soft interrupt steps the base's clock
// jiffy by jiffy up to jiffies; level n is looked at every 8^n jiffies.
#include <krevo/rcupdate.h>
#include <krevo/cpuhotplug.h>
#include <krevo/delay.h>
#include <krevo/dump_stack.h>
#include <krevo/hardirq.h>
#include <krevo/hrtimer.h>
#include <krevo/interrupt.h>
#include <krevo/irq_work.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/timekeeping.h>
#include <krevo/timer.h>

#include "asm/irqflags.h"

namespace krevo {

namespace {

constexpr unsigned long LVL_MASK = LVL_SIZE - 1;

struct timer_base {
  spinlock_t lock;
  timer_list* running_timer;
  unsigned long clk;
  unsigned cpu;
  unsigned long pending_map[WHEEL_SIZE / BITS_PER_LONG];
  timer_list* vectors[WHEEL_SIZE];
};
static_assert(WHEEL_SIZE % BITS_PER_LONG == 0);

DEFINE_PER_CPU(timer_base, timer_bases);

timer_base* get_timer_cpu_base(unsigned cpu) { return &per_cpu(timer_bases, cpu); }
timer_base* get_timer_base(u32 tflags) { return get_timer_cpu_base(tflags & TIMER_CPUMASK); }

unsigned calc_index(unsigned long expires, unsigned lvl) {
  expires = (expires + lvl_gran(lvl)) >> lvl_shift(lvl);
  return lvl * LVL_SIZE + (expires & LVL_MASK);
}

void enqueue_timer(timer_base* base, timer_list* timer, unsigned idx) {
  timer_list** head = &base->vectors[idx];
  timer->next = *head;
  if (*head) (*head)->pprev = &timer->next;
  *head = timer;
  timer->pprev = head;
  __set_bit(idx, base->pending_map);
  timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

void internal_add_timer(timer_base* base, timer_list* timer) {
  enqueue_timer(base, timer, calc_wheel_index(timer->expires, base->clk));
}

void detach_timer(timer_list* timer, bool clear_pending) {
  *timer->pprev = timer->next;
  if (timer->next) timer->next->pprev = timer->pprev;
  timer->next = nullptr;
  if (clear_pending) timer->pprev = nullptr;
}

int detach_if_pending(timer_list* timer, timer_base* base, bool clear_pending) {
  if (!timer_pending(timer)) return 0;
  unsigned idx = timer_get_idx(timer);
  if (!timer->next && timer->pprev == &base->vectors[idx]) __clear_bit(idx, base->pending_map);
  detach_timer(timer, clear_pending);
  return 1;
}

// Locks the base that owns the timer, waiting out a move between bases.
timer_base* lock_timer_base(timer_list* timer, unsigned long* flags) {
  for (;;) {
    u32 tf = READ_ONCE(timer->flags);
    if (!(tf & TIMER_MIGRATING)) {
      timer_base* base = get_timer_base(tf);
      spin_lock_irqsave(&base->lock, *flags);
      if (READ_ONCE(timer->flags) == tf) return base;
      spin_unlock_irqrestore(&base->lock, *flags);
    }
    cpu_relax();
  }
}

// Moves a timer (not running, its old base locked) to new_base, which ends up locked.
timer_base* switch_base(timer_list* timer, timer_base* base, timer_base* new_base) {
  timer->flags |= TIMER_MIGRATING;
  spin_unlock(&base->lock);
  spin_lock(&new_base->lock);
  WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | new_base->cpu);
  return new_base;
}

int __mod_timer(timer_list* timer, unsigned long expires, bool pending_only) {
  BUG_ON(!timer->function);
  unsigned long flags;
  timer_base* base;
  unsigned idx = ~0u;
  unsigned long clk = 0;
  int ret;

  if (timer_pending(timer)) {
    if (timer->expires == expires) return 1;
    base = lock_timer_base(timer, &flags);
    clk = base->clk;
    idx = calc_wheel_index(expires, clk);
    // Still pending under the lock (the expiry may have taken it meanwhile), in the same
    // bucket: only the expiry changes.
    if (timer_pending(timer) && idx == timer_get_idx(timer)) {
      timer->expires = expires;
      spin_unlock_irqrestore(&base->lock, flags);
      return 1;
    }
  } else {
    base = lock_timer_base(timer, &flags);
  }

  ret = detach_if_pending(timer, base, false);
  if (!ret && pending_only) {
    spin_unlock_irqrestore(&base->lock, flags);
    return 0;
  }

  timer_base* new_base = get_timer_cpu_base(smp_processor_id());
  // A timer whose callback runs stays on its base, so del_timer_sync still sees it.
  if (base != new_base && base->running_timer != timer) base = switch_base(timer, base, new_base);

  timer->expires = expires;
  if (idx != ~0u && clk == base->clk) enqueue_timer(base, timer, idx);
  else internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

void call_timer_fn(void (*fn)(unsigned long), unsigned long data) {
  s32 count = preempt_count();
  fn(data);
  if (count != preempt_count()) {
    WARN_ONCE(true, "timer: %pF preempt leak: %08x -> %08x\n", reinterpret_cast<void*>(fn),
              static_cast<unsigned>(count), static_cast<unsigned>(preempt_count()));
    preempt_count_set(count);
  }
}

// Runs the timers of one collected bucket list (base locked, interrupts off), the most
// recently filed first.
void expire_timers(timer_base* base, timer_list** head) {
  while (timer_list* timer = *head) {
    base->running_timer = timer;
    detach_timer(timer, true);
    void (*fn)(unsigned long) = timer->function;
    unsigned long data = timer->data;
    if (timer->flags & TIMER_IRQSAFE) {
      spin_unlock(&base->lock);
      call_timer_fn(fn, data);
      spin_lock(&base->lock);
    } else {
      spin_unlock_irq(&base->lock);
      call_timer_fn(fn, data);
      spin_lock_irq(&base->lock);
    }
  }
}

// Moves the buckets due at the base's clock to heads, lowest level first; how many.
unsigned collect_expired_timers(timer_base* base, timer_list** heads) {
  unsigned long clk = base->clk;
  unsigned levels = 0;
  for (unsigned i = 0; i < LVL_DEPTH; i++) {
    unsigned idx = static_cast<unsigned>((clk & LVL_MASK) + i * LVL_SIZE);
    if (__test_and_clear_bit(idx, base->pending_map)) {
      timer_list** vec = &base->vectors[idx];
      timer_list** to = &heads[levels++];
      *to = *vec;
      if (*to) (*to)->pprev = to;
      *vec = nullptr;
    }
    if (clk & ((1ul << LVL_CLK_SHIFT) - 1)) break;
    clk >>= LVL_CLK_SHIFT;
  }
  return levels;
}

void __run_timers(timer_base* base) {
  if (!time_after_eq(jiffies, base->clk)) return;
  timer_list* heads[LVL_DEPTH];
  spin_lock_irq(&base->lock);
  while (time_after_eq(jiffies, base->clk)) {
    unsigned levels = collect_expired_timers(base, heads);
    base->clk++;
    while (levels--) expire_timers(base, &heads[levels]);
  }
  base->running_timer = nullptr;
  spin_unlock_irq(&base->lock);
}

void run_timer_softirq(softirq_action*) { __run_timers(this_cpu_ptr(timer_bases)); }

unsigned long round_jiffies_common(unsigned long j, unsigned cpu, bool force_up) {
  unsigned long original = j;
  j += 3 * cpu;
  unsigned long rem = j % HZ;
  if (rem < HZ / 4 && !force_up) j -= rem;
  else j = j - rem + HZ;
  j -= 3 * cpu;
  return time_after(j, jiffies) ? j : original;
}

unsigned long round_relative(unsigned long delta, unsigned cpu, bool force_up) {
  unsigned long now = jiffies;
  return round_jiffies_common(delta + now, cpu, force_up) - now;
}

}  // namespace

unsigned calc_wheel_index(unsigned long expires, unsigned long clk) {
  unsigned long delta = expires - clk;
  for (unsigned lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
    if (delta < lvl_start(lvl + 1)) return calc_index(expires, lvl);
  if (static_cast<long>(delta) < 0) return static_cast<unsigned>(clk & LVL_MASK);
  if (delta >= WHEEL_TIMEOUT_CUTOFF) expires = clk + WHEEL_TIMEOUT_MAX;
  return calc_index(expires, LVL_DEPTH - 1);
}

void init_timer_key(timer_list* timer, u32 flags, const char*, void*) {
  timer->next = nullptr;
  timer->pprev = nullptr;
  timer->flags = flags | raw_smp_processor_id();
}

int mod_timer(timer_list* timer, unsigned long expires) { return __mod_timer(timer, expires, false); }

int mod_timer_pending(timer_list* timer, unsigned long expires) {
  return __mod_timer(timer, expires, true);
}

void add_timer(timer_list* timer) {
  BUG_ON(timer_pending(timer));
  (void)mod_timer(timer, timer->expires);
}

void add_timer_on(timer_list* timer, unsigned cpu) {
  BUG_ON(timer_pending(timer) || !timer->function);
  timer_base* new_base = get_timer_cpu_base(cpu);
  unsigned long flags;
  timer_base* base = lock_timer_base(timer, &flags);
  if (base != new_base) base = switch_base(timer, base, new_base);
  internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list* timer) {
  if (!timer_pending(timer)) return 0;
  unsigned long flags;
  timer_base* base = lock_timer_base(timer, &flags);
  int ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int try_to_del_timer_sync(timer_list* timer) {
  unsigned long flags;
  timer_base* base = lock_timer_base(timer, &flags);
  int ret = -1;
  if (base->running_timer != timer) ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int del_timer_sync(timer_list* timer) {
  WARN_ON_ONCE(in_irq() && !(timer->flags & TIMER_IRQSAFE));
  for (;;) {
    int ret = try_to_del_timer_sync(timer);
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

unsigned long __round_jiffies(unsigned long j, unsigned cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_up(unsigned long j, unsigned cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_relative(unsigned long delta, unsigned cpu) {
  return round_relative(delta, cpu, false);
}
unsigned long __round_jiffies_up_relative(unsigned long delta, unsigned cpu) {
  return round_relative(delta, cpu, true);
}
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, raw_smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long delta) {
  return __round_jiffies_relative(delta, raw_smp_processor_id());
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, raw_smp_processor_id()); }
unsigned long round_jiffies_up_relative(unsigned long delta) {
  return __round_jiffies_up_relative(delta, raw_smp_processor_id());
}

void run_local_timers() {
  timer_base* base = this_cpu_ptr(timer_bases);
  hrtimer_run_queues();
  if (time_before(jiffies, base->clk)) return;
  raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick) {
  task_struct* p = current;
  account_process_tick(p, user_tick);
  run_local_timers();
  rcu_check_callbacks(user_tick);
  if (in_irq()) irq_work_tick();
  scheduler_tick();
}

void process_timeout(unsigned long data) { (void)wake_up_process(reinterpret_cast<task_struct*>(data)); }

void init_timers() {
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    timer_base* base = get_timer_cpu_base(cpu);
    spin_lock_init(&base->lock);
    base->running_timer = nullptr;
    base->cpu = cpu;
    base->clk = jiffies;
    for (auto& w : base->pending_map) w = 0;
    for (auto& v : base->vectors) v = nullptr;
  }
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

int timers_dead_cpu(unsigned cpu) {
  BUG_ON(cpu_online(cpu));
  timer_base* old_base = get_timer_cpu_base(cpu);
  timer_base* new_base = this_cpu_ptr(timer_bases);
  spin_lock_irq(&new_base->lock);
  spin_lock(&old_base->lock);
  BUG_ON(old_base->running_timer);
  for (timer_list*& head : old_base->vectors) {
    while (timer_list* timer = head) {
      detach_timer(timer, false);
      timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
      internal_add_timer(new_base, timer);
    }
  }
  spin_unlock(&old_base->lock);
  spin_unlock_irq(&new_base->lock);
  return 0;
}

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    // A task outside the scheduler comes back from schedule at once and polls.
    do schedule();
    while (READ_ONCE(current->state) != TASK_RUNNING);
    return timeout;
  }
  if (timeout < 0) {
    pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = static_cast<unsigned long>(timeout) + jiffies;
  timer_list timer;
  setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
  (void)__mod_timer(&timer, expire, false);
  // A task outside the scheduler polls until woken or its time is up.
  do schedule();
  while (READ_ONCE(current->state) != TASK_RUNNING && time_before(jiffies, expire));
  __set_current_state(TASK_RUNNING);
  (void)del_timer_sync(&timer);
  long left = static_cast<long>(expire - jiffies);
  return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_killable(long timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_idle(long timeout) {
  __set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned msecs) {
  unsigned long timeout = msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long msleep_interruptible(unsigned msecs) {
  unsigned long timeout = msecs_to_jiffies(msecs) + 1;
  while (timeout && !signal_pending(current))
    timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
  return jiffies_to_msecs(timeout);
}

void usleep_range(unsigned long min, unsigned long max) {
  ktime_t exp = ktime_add(ktime_get(), ns_to_ktime(static_cast<u64>(min) * NSEC_PER_USEC));
  u64 delta = static_cast<u64>(max - min) * NSEC_PER_USEC;
  for (;;) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS)) break;
  }
}

}  // namespace krevo

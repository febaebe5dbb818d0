// High-resolution timers: per-CPU time-ordered queues on four clocks, programming the
// tick device for the earliest expiry, the interrupt with its hang guard, the switch to
// high-resolution mode, sleepers, nanosleep with its restart, and CPU hand-over.
#include <krevo/hrtimer.h>

#include <krevo/clockchips.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/math64.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>
#include <krevo/workqueue.h>

#include <krevo/timerfd.h>
#include "asm/irqflags.h"
#include "asm/uaccess.h"
#include "tick-internal.h"

namespace krevo {

unsigned hrtimer_resolution = NSEC_PER_SEC / HZ;
int hrtimer_hres_enabled = 1;

namespace {

DEFINE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);

// The clock id of each clock base, in base order, and the base of each clock id.
constexpr int kBaseClock[HRTIMER_MAX_CLOCK_BASES] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
constexpr ktime_t (*kBaseReader[HRTIMER_MAX_CLOCK_BASES])() = {ktime_get, ktime_get_real, ktime_get_boottime,
                                                                ktime_get_clocktai};
constexpr int kClockToBase[16] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
    0, 0, 0, HRTIMER_BASE_TAI, 0, 0, 0, 0,
};
static_assert(kClockToBase[CLOCK_REALTIME] == HRTIMER_BASE_REALTIME && kClockToBase[CLOCK_MONOTONIC] == 0);

int hrtimer_clockid_to_base(int clock_id) {
  return clock_id >= 0 && clock_id < 16 ? kClockToBase[clock_id] : 0;
}

// A timer between two CPUs' bases points here; its lockers wait until it has landed.
hrtimer_cpu_base migration_cpu_base;
hrtimer_clock_base* const migration_base = &migration_cpu_base.clock_base[0];

hrtimer_clock_base* lock_hrtimer_base(const hrtimer* timer, unsigned long* flags) {
  for (;;) {
    hrtimer_clock_base* base = READ_ONCE(timer->base);
    if (likely(base != migration_base)) {
      raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
      if (likely(base == timer->base)) return base;
      raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
    }
    cpu_relax();
  }
}

void seq_bump(hrtimer_cpu_base* cb) {
  smp_wmb();
  cb->seq.sequence++;
  smp_wmb();
  cb->seq.sequence++;
  smp_wmb();
}

// The earliest hard expiry of all bases in monotonic time; records its timer.
ktime_t __hrtimer_get_next_event(hrtimer_cpu_base* cpu_base) {
  ktime_t expires_next = KTIME_MAX;
  cpu_base->next_timer = nullptr;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    if (!(cpu_base->active_bases & (1u << i))) continue;
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    timerqueue_node* next = timerqueue_getnext(&base->active);
    hrtimer* timer = container_of(next, hrtimer, node);
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
    if (expires < expires_next) {
      expires_next = expires;
      cpu_base->next_timer = timer;
    }
  }
  return expires_next < 0 ? 0 : expires_next;
}

ktime_t hrtimer_update_base(hrtimer_cpu_base* base) {
  ktime_t* offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
  ktime_t* offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
  ktime_t* offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
  return ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
}


void hrtimer_force_reprogram(hrtimer_cpu_base* cpu_base, bool skip_equal) {
  if (!cpu_base->hres_active) return;
  ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
  if (skip_equal && expires_next == cpu_base->expires_next) return;
  cpu_base->expires_next = expires_next;
  // After a hang the device stays programmed for the delay that lets the CPU progress.
  if (cpu_base->hang_detected) return;
  (void)tick_program_event(cpu_base->expires_next, 1);
}

void hrtimer_reprogram(hrtimer* timer, hrtimer_clock_base* base) {
  hrtimer_cpu_base* cpu_base = &hrtimer_bases.mine();
  WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
  if (base->cpu_base != cpu_base) return;
  if (cpu_base->in_hrtirq) return;
  ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
  if (expires < 0) expires = 0;
  if (expires >= cpu_base->expires_next) return;
  cpu_base->next_timer = timer;
  if (cpu_base->hang_detected) return;
  cpu_base->expires_next = expires;
  (void)tick_program_event(expires, 1);
}

bool enqueue_hrtimer(hrtimer* timer, hrtimer_clock_base* base) {
  base->cpu_base->active_bases |= 1u << base->index;
  timer->state = HRTIMER_STATE_ENQUEUED;
  return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, u8 newstate, bool reprogram) {
  hrtimer_cpu_base* cpu_base = base->cpu_base;
  u8 state = timer->state;
  timer->state = newstate;
  if (!(state & HRTIMER_STATE_ENQUEUED)) return;
  if (!timerqueue_del(&base->active, &timer->node)) cpu_base->active_bases &= ~(1u << base->index);
  if (reprogram && timer == cpu_base->next_timer) hrtimer_force_reprogram(cpu_base, true);
}

// Returns whether the timer was queued; a restart keeps it marked enqueued meanwhile.
bool remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, bool restart) {
  if (!hrtimer_is_queued(timer)) return false;
  bool reprogram = base->cpu_base == &hrtimer_bases.mine();
  u8 state = restart ? timer->state : HRTIMER_STATE_INACTIVE;
  __remove_hrtimer(timer, base, state, reprogram);
  return true;
}

// The same clock's base of this CPU; a timer whose callback runs stays where it is.
hrtimer_clock_base* switch_hrtimer_base(hrtimer* timer, hrtimer_clock_base* base, unsigned long* flags) {
  hrtimer_cpu_base* new_cpu_base = &hrtimer_bases.mine();
  hrtimer_clock_base* new_base = &new_cpu_base->clock_base[base->index];
  if (base == new_base) return base;
  if (unlikely(base->cpu_base->running == timer)) return base;
  WRITE_ONCE(timer->base, migration_base);
  raw_spin_unlock(&base->cpu_base->lock);
  raw_spin_lock(&new_base->cpu_base->lock);
  WRITE_ONCE(timer->base, new_base);
  (void)flags;
  return new_base;
}

void __run_hrtimer(hrtimer_cpu_base* cpu_base, hrtimer_clock_base* base, hrtimer* timer, unsigned long* flags) {
  cpu_base->running = timer;
  seq_bump(cpu_base);
  __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
  hrtimer_restart (*fn)(hrtimer*) = timer->function;
  raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
  hrtimer_restart restart = fn(timer);
  raw_spin_lock_irqsave(&cpu_base->lock, *flags);
  // Someone may have queued it again meanwhile.
  if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED)) (void)enqueue_hrtimer(timer, base);
  seq_bump(cpu_base);
  WARN_ON_ONCE(cpu_base->running != timer);
  cpu_base->running = nullptr;
}

void __hrtimer_run_queues(hrtimer_cpu_base* cpu_base, ktime_t now, unsigned long* flags) {
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    if (!(cpu_base->active_bases & (1u << i))) continue;
    hrtimer_clock_base* base = &cpu_base->clock_base[i];
    ktime_t basenow = ktime_add(now, base->offset);
    timerqueue_node* node;
    while ((node = timerqueue_getnext(&base->active))) {
      hrtimer* timer = container_of(node, hrtimer, node);
      // Ordered by hard expiry; the first not yet soft-expired ends this queue's scan.
      if (basenow < hrtimer_get_softexpires(timer)) break;
      __run_hrtimer(cpu_base, base, timer, flags);
    }
  }
}

void retrigger_next_event(void*) {
  hrtimer_cpu_base* base = &hrtimer_bases.mine();
  if (!base->hres_active) return;
  raw_spin_lock(&base->lock);
  (void)hrtimer_update_base(base);
  hrtimer_force_reprogram(base, false);
  raw_spin_unlock(&base->lock);
}

void clock_was_set_work(work_struct*) { clock_was_set(); }
work_struct hrtimer_work = {{0}, LIST_HEAD_INIT(hrtimer_work.entry), clock_was_set_work};

int hrtimer_switch_to_hres() {
  hrtimer_cpu_base* base = &hrtimer_bases.mine();
  if (tick_init_highres()) {
    printk(KERN_WARNING "Could not switch to high resolution mode on CPU %u\n", base->cpu);
    return 0;
  }
  base->hres_active = 1;
  hrtimer_resolution = 1;
  tick_setup_sched_timer();
  retrigger_next_event(nullptr);
  return 1;
}

hrtimer_restart hrtimer_wakeup(hrtimer* timer) {
  auto* t = container_of(timer, hrtimer_sleeper, timer);
  task_struct* task = t->task;
  t->task = nullptr;
  if (task) (void)wake_up_process(task);
  return HRTIMER_NORESTART;
}

// Copies the time left to user space: 1 copied, 0 nothing left, -EFAULT.
int update_rmtp(hrtimer* timer, timespec __user* rmtp) {
  ktime_t rem = hrtimer_get_remaining(timer);
  if (rem <= 0) return 0;
  timespec64 ts = ktime_to_timespec64(rem);
  timespec out = {static_cast<long>(ts.tv_sec), ts.tv_nsec};
  if (copy_to_user(rmtp, &out, sizeof(out))) return -EFAULT;
  return 1;
}

u64 current_slack() {
  task_struct* t = current;
  return t->prio < MAX_RT_PRIO ? 0 : t->timer_slack_ns;
}

void migrate_hrtimer_list(hrtimer_clock_base* old_base, hrtimer_clock_base* new_base) {
  timerqueue_node* node;
  while ((node = timerqueue_getnext(&old_base->active))) {
    hrtimer* timer = container_of(node, hrtimer, node);
    BUG_ON(hrtimer_callback_running(timer));
    __remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
    timer->base = new_base;
    (void)enqueue_hrtimer(timer, new_base);
  }
}

}  // namespace

hrtimer_cpu_base* hrtimer_base_of(unsigned cpu) { return &per_cpu(hrtimer_bases, cpu); }

bool hrtimer_callback_running(const hrtimer* timer) { return timer->base->cpu_base->running == timer; }

s64 __ktime_divns(ktime_t kt, s64 div) {
  bool neg = kt < 0;
  u64 dclc = neg ? static_cast<u64>(-kt) : static_cast<u64>(kt);
  u64 d = static_cast<u64>(div);
  int sft = 0;
  while (d >> 32) {
    sft++;
    d >>= 1;
  }
  dclc >>= sft;
  u64 q = div_u64(dclc, static_cast<u32>(d));
  return neg ? -static_cast<s64>(q) : static_cast<s64>(q);
}

u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval) {
  ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
  if (delta < 0) return 0;
  if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED)) return 0;
  if (interval < static_cast<ktime_t>(hrtimer_resolution)) interval = hrtimer_resolution;
  u64 orun = 1;
  if (unlikely(delta >= interval)) {
    s64 incr = ktime_to_ns(interval);
    orun = static_cast<u64>(__ktime_divns(delta, incr));
    timer->node.expiry += incr * static_cast<s64>(orun);
    timer->_softexpires += incr * static_cast<s64>(orun);
    if (hrtimer_get_expires(timer) > now) return orun;
    orun++;
  }
  hrtimer_add_expires_ns(timer, static_cast<u64>(interval));
  return orun;
}

u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval) {
  return hrtimer_forward(timer, timer->base->get_time(), interval);
}

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode) {
  memset(timer, 0, sizeof(*timer));
  hrtimer_cpu_base* cpu_base = &hrtimer_bases.mine();
  // Relative real-time timers measure a span: the monotonic clock serves.
  if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS) clock_id = CLOCK_MONOTONIC;
  timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
  timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode) {
  unsigned long flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  (void)remove_hrtimer(timer, base, true);
  if (mode & HRTIMER_MODE_REL) tim = ktime_add_safe(tim, base->get_time());
  hrtimer_set_expires_range_ns(timer, tim, delta_ns);
  hrtimer_clock_base* new_base = switch_hrtimer_base(timer, base, &flags);
  bool leftmost = enqueue_hrtimer(timer, new_base);
  if (leftmost && new_base->cpu_base->hres_active) hrtimer_reprogram(timer, new_base);
  raw_spin_unlock_irqrestore(&new_base->cpu_base->lock, flags);
}

int hrtimer_try_to_cancel(hrtimer* timer) {
  if (!hrtimer_active(timer)) return 0;
  unsigned long flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  int ret = -1;
  if (!hrtimer_callback_running(timer)) ret = remove_hrtimer(timer, base, false) ? 1 : 0;
  raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
  return ret;
}

int hrtimer_cancel(hrtimer* timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

bool hrtimer_active(const hrtimer* timer) {
  hrtimer_cpu_base* cpu_base;
  unsigned seq;
  do {
    cpu_base = READ_ONCE(timer->base)->cpu_base;
    seq = read_seqcount_begin(&cpu_base->seq);
    if (timer->state != HRTIMER_STATE_INACTIVE || cpu_base->running == timer) return true;
  } while (read_seqcount_retry(&cpu_base->seq, seq) || cpu_base != READ_ONCE(timer->base)->cpu_base);
  return false;
}

ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool) {
  unsigned long flags;
  hrtimer_clock_base* base = lock_hrtimer_base(timer, &flags);
  ktime_t rem = ktime_sub(hrtimer_get_expires(timer), base->get_time());
  raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
  return rem;
}

void hrtimer_interrupt(clock_event_device* dev) {
  hrtimer_cpu_base* cpu_base = &hrtimer_bases.mine();
  BUG_ON(!cpu_base->hres_active);
  cpu_base->nr_events++;
  dev->next_event = KTIME_MAX;
  unsigned long flags;
  raw_spin_lock_irqsave(&cpu_base->lock, flags);
  ktime_t entry_time = hrtimer_update_base(cpu_base), now = entry_time;
  ktime_t expires_next;
  for (int retries = 0;;) {
    cpu_base->in_hrtirq = 1;
    // Starts from the callbacks must not program the device meanwhile.
    cpu_base->expires_next = KTIME_MAX;
    __hrtimer_run_queues(cpu_base, now, &flags);
    expires_next = __hrtimer_get_next_event(cpu_base);
    cpu_base->expires_next = expires_next;
    cpu_base->in_hrtirq = 0;
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    if (!tick_program_event(expires_next, 0)) {
      cpu_base->hang_detected = 0;
      return;
    }
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
    if (++retries < 3) continue;
    break;
  }
  // Three passes and still behind: give the CPU the time spent (at most 100 ms) to
  // make progress before the next expiry.
  cpu_base->nr_hangs++;
  cpu_base->hang_detected = 1;
  raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
  ktime_t delta = ktime_sub(now, entry_time);
  if (static_cast<u32>(delta) > cpu_base->max_hang_time) cpu_base->max_hang_time = static_cast<u32>(delta);
  if (delta > 100 * NSEC_PER_MSEC)
    expires_next = ktime_add_ns(now, 100 * NSEC_PER_MSEC);
  else
    expires_next = ktime_add(now, delta);
  (void)tick_program_event(expires_next, 1);
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
  }
}

void hrtimer_run_queues() {
  hrtimer_cpu_base* cpu_base = &hrtimer_bases.mine();
  if (cpu_base->hres_active) return;
  if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
    (void)hrtimer_switch_to_hres();
    return;
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&cpu_base->lock, flags);
  ktime_t now = hrtimer_update_base(cpu_base);
  __hrtimer_run_queues(cpu_base, now, &flags);
  raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void clock_was_set() {
  on_each_cpu(retrigger_next_event, nullptr, 1);
  timerfd_clock_was_set();
}

void clock_was_set_delayed() { (void)schedule_work(&hrtimer_work); }

void hrtimers_resume() {
  WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
  retrigger_next_event(nullptr);
  (void)schedule_work(&hrtimer_work);
}

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

int do_nanosleep(hrtimer_sleeper* t, hrtimer_mode mode) {
  hrtimer_init_sleeper(t, current);
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_expires(&t->timer, mode);
    if (likely(t->task)) schedule();
    (void)hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (t->task && !signal_pending(current));
  __set_current_state(TASK_RUNNING);
  return t->task == nullptr;
}

long hrtimer_nanosleep_restart(restart_block* restart) {
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, static_cast<ktime_t>(restart->nanosleep.expires));
  if (do_nanosleep(&t, HRTIMER_MODE_ABS)) return 0;
  timespec __user* rmtp = restart->nanosleep.rmtp;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(const timespec64* rqtp, timespec __user* rmtp, hrtimer_mode mode, int clockid) {
  u64 slack = current_slack();
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clockid, mode);
  hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
  if (do_nanosleep(&t, mode)) return 0;
  // An absolute sleep is simply made again.
  if (mode == HRTIMER_MODE_ABS) return -ERESTARTNOHAND;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  restart_block* restart = &current->restart_block;
  restart->fn = hrtimer_nanosleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
  return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(timespec __user* rqtp, timespec __user* rmtp) {
  timespec tu;
  if (copy_from_user(&tu, rqtp, sizeof(tu))) return -EFAULT;
  // A negative nanosecond count would shorten the sleep: refused like one too large.
  if (tu.tv_sec < 0 || tu.tv_nsec < 0 || tu.tv_nsec >= static_cast<long>(NSEC_PER_SEC)) return -EINVAL;
  timespec64 ts = {tu.tv_sec, tu.tv_nsec};
  return hrtimer_nanosleep(&ts, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

int schedule_hrtimeout_range_clock(ktime_t* expires, u64 delta, hrtimer_mode mode, int clock) {
  // Nothing to wait for: no timer is set up.
  if (expires && *expires == 0) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  if (!expires) {
    schedule();
    return -EINTR;
  }
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock, mode);
  hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
  hrtimer_init_sleeper(&t, current);
  hrtimer_start_expires(&t.timer, mode);
  if (likely(t.task)) schedule();
  (void)hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

int hrtimers_prepare_cpu(unsigned cpu) {
  hrtimer_cpu_base* cpu_base = &per_cpu(hrtimer_bases, cpu);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    hrtimer_clock_base* b = &cpu_base->clock_base[i];
    b->cpu_base = cpu_base;
    b->index = i;
    b->clockid = kBaseClock[i];
    b->get_time = kBaseReader[i];
    timerqueue_init_head(&b->active);
  }
  cpu_base->cpu = cpu;
  cpu_base->hres_active = 0;
  cpu_base->expires_next = KTIME_MAX;
  return 0;
}

int hrtimers_dead_cpu(unsigned scpu) {
  BUG_ON(cpu_online(scpu));
  tick_cancel_sched_timer(scpu);
  local_irq_disable();
  hrtimer_cpu_base* old_base = &per_cpu(hrtimer_bases, scpu);
  hrtimer_cpu_base* new_base = &hrtimer_bases.mine();
  raw_spin_lock(&new_base->lock);
  raw_spin_lock(&old_base->lock);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
    migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
  raw_spin_unlock(&old_base->lock);
  raw_spin_unlock(&new_base->lock);
  // Fire what has expired and program the device for the rest.
  clock_event_device* dev = tick_get_device(smp_processor_id())->evtdev;
  if (new_base->hres_active && dev) hrtimer_interrupt(dev);
  local_irq_enable();
  return 0;
}

void hrtimers_init() {
  migration_cpu_base.clock_base[0].cpu_base = &migration_cpu_base;
  (void)hrtimers_prepare_cpu(smp_processor_id());
}

int setup_hrtimer_hres(char* str) {
  bool on;
  if (kstrtobool(str, &on)) return 0;
  hrtimer_hres_enabled = on;
  return 1;
}

}  // namespace krevo

// POSIX clocks and timers: the clock table, the per-process timers with their hash of
// ids, expiry through a preallocated signal, re-arming when that signal is dequeued, and
// the clock and timer system calls.
#include <krevo/posix-timers.h>

#include <krevo/errno.h>
#include <krevo/hash.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>

#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr unsigned kHashBits = 9;  // 512 buckets
constexpr int REQUEUE_PENDING = 1;
constexpr int kMaxTimerId = 0x7FFFFFFF;

k_clock posix_clocks[MAX_CLOCKS];
hlist_head posix_timers_hashtable[1u << kHashBits];
DEFINE_SPINLOCK(hash_lock);
kmem_cache* posix_timers_cache;

// --- Clock readers -------------------------------------------------------------------------

int res_hrtimer(int, timespec64* tp) {
  *tp = {0, static_cast<long>(hrtimer_resolution)};
  return 0;
}
int res_tick(int, timespec64* tp) {
  *tp = {0, static_cast<long>(NSEC_PER_SEC / HZ)};
  return 0;
}
int get_realtime(int, timespec64* tp) {
  getnstimeofday64(tp);
  return 0;
}
int set_realtime(int, const timespec64* tp) { return do_sys_settimeofday64(tp, nullptr); }
int adj_realtime(int, timex* t) { return do_adjtimex(t); }
int get_monotonic(int, timespec64* tp) {
  ktime_get_ts64(tp);
  return 0;
}
int get_monotonic_raw(int, timespec64* tp) {
  getrawmonotonic64(tp);
  return 0;
}
int get_realtime_coarse(int, timespec64* tp) {
  *tp = current_kernel_time64();
  return 0;
}
int get_monotonic_coarse(int, timespec64* tp) {
  *tp = get_monotonic_coarse64();
  return 0;
}
int get_boottime(int, timespec64* tp) {
  *tp = ktime_to_timespec64(ktime_get_boottime());
  return 0;
}
int get_tai(int, timespec64* tp) {
  *tp = ktime_to_timespec64(ktime_get_clocktai());
  return 0;
}

ktime_t ts_to_ktime(const timespec& ts) {
  return static_cast<ktime_t>(ts.tv_sec) * static_cast<ktime_t>(NSEC_PER_SEC) + ts.tv_nsec;
}
timespec ktime_to_ts(ktime_t k) {
  timespec64 t = ktime_to_timespec64(k);
  return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)};
}
bool ts_valid(const timespec& ts) {
  return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < static_cast<s32>(NSEC_PER_SEC);
}
bool sig_none(const k_itimer* timr) { return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

// --- High-resolution timers ------------------------------------------------------------------

hrtimer_restart posix_timer_fn(hrtimer* timer) {
  k_itimer* timr = container_of(timer, k_itimer, it.real.timer);
  hrtimer_restart ret = HRTIMER_NORESTART;
  unsigned long flags;
  spin_lock_irqsave(&timr->it_lock, flags);
  int si_private = 0;
  if (timr->it.real.interval) si_private = ++timr->it_requeue_pending;
  if (posix_timer_event(timr, si_private) && timr->it.real.interval) {
    // Nobody takes the signal: the timer keeps running by itself, no faster than the tick.
    ktime_t now = hrtimer_cb_get_time(timer);
    constexpr ktime_t kTick = static_cast<ktime_t>(NSEC_PER_SEC / HZ);
    if (timr->it.real.interval < kTick) now = ktime_add_ns(now, kTick);
    timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, timr->it.real.interval));
    ret = HRTIMER_RESTART;
    ++timr->it_requeue_pending;
  }
  spin_unlock_irqrestore(&timr->it_lock, flags);
  return ret;
}

int common_timer_create(k_itimer* timr) {
  hrtimer_init(&timr->it.real.timer, timr->it_clock, HRTIMER_MODE_ABS);
  return 0;
}

void common_timer_get(k_itimer* timr, itimerspec* cur) {
  hrtimer* timer = &timr->it.real.timer;
  memset(cur, 0, sizeof *cur);
  ktime_t iv = timr->it.real.interval;
  if (iv) {
    cur->it_interval = ktime_to_ts(iv);
  } else if (!hrtimer_active(timer) && !sig_none(timr) &&
             (!hrtimer_get_expires(timer) || list_empty_careful(&timr->sigq->list))) {
    // Disarmed (no expiry), or expired and its signal taken; an expired one whose signal
    // is still queued reports 1 ns below.
    return;
  }
  ktime_t now = timer->base->get_time();
  if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none(timr)))
    timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, iv));
  ktime_t remaining = hrtimer_get_expires(timer) - now;
  if (remaining <= 0) {
    // Expired with its signal still pending.
    if (!sig_none(timr)) cur->it_value.tv_nsec = 1;
  } else {
    cur->it_value = ktime_to_ts(remaining);
  }
}

int common_timer_set(k_itimer* timr, int flags, const itimerspec* new_setting, itimerspec* old_setting) {
  hrtimer* timer = &timr->it.real.timer;
  if (old_setting) common_timer_get(timr, old_setting);
  timr->it.real.interval = 0;
  if (hrtimer_try_to_cancel(timer) < 0) return TIMER_RETRY;
  timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
  timr->it_overrun_last = 0;
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
    hrtimer_set_expires(timer, 0);  // disarmed
    return 0;
  }
  hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  hrtimer_init(timer, timr->it_clock, mode);
  timer->function = posix_timer_fn;
  hrtimer_set_expires(timer, ts_to_ktime(new_setting->it_value));
  timr->it.real.interval = ts_to_ktime(new_setting->it_interval);
  if (sig_none(timr)) {
    // Never started: reads measure against the stored expiry.
    if (mode == HRTIMER_MODE_REL) hrtimer_set_expires(timer, hrtimer_get_expires(timer) + timer->base->get_time());
    return 0;
  }
  hrtimer_start_expires(timer, mode);
  return 0;
}

int common_timer_del(k_itimer* timr) {
  timr->it.real.interval = 0;
  return hrtimer_try_to_cancel(&timr->it.real.timer) < 0 ? TIMER_RETRY : 0;
}

long common_nsleep(int which_clock, int flags, const timespec64* t, timespec __user* rmtp) {
  return hrtimer_nanosleep(t, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}

void schedule_next_timer(k_itimer* timr) {
  hrtimer* timer = &timr->it.real.timer;
  if (!timr->it.real.interval) return;
  timr->it_overrun += static_cast<int>(hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
  timr->it_overrun_last = timr->it_overrun;
  timr->it_overrun = -1;
  ++timr->it_requeue_pending;
  hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

// --- Timer ids ---------------------------------------------------------------------------------

hlist_head* hash_bucket(const signal_struct* sig, int nr) {
  return &posix_timers_hashtable[hash_32(static_cast<u32>(reinterpret_cast<uintptr_t>(sig)) ^ static_cast<u32>(nr),
                                         kHashBits)];
}

k_itimer* find_in_bucket(hlist_head* head, const signal_struct* sig, int id) {
  k_itimer* timer;
  hlist_for_each_entry_rcu(timer, head, t_hash) {
    if (timer->it_signal == sig && timer->it_id == id) return timer;
  }
  return nullptr;
}

// Hands out the first free id from the process's counter and hashes the timer under it.
int posix_timer_add(k_itimer* timer) {
  signal_struct* sig = current->signal;
  SpinLockGuard g(hash_lock);
  for (long cnt = 0; cnt <= kMaxTimerId; cnt++) {
    int id = sig->posix_timer_id;
    sig->posix_timer_id = (id + 1) & kMaxTimerId;
    hlist_head* head = hash_bucket(sig, id);
    if (!find_in_bucket(head, sig, id)) {
      // Look-ups find the timer only once creation sets its owner.
      timer->it_id = id;
      hlist_add_head_rcu(&timer->t_hash, head);
      return id;
    }
  }
  return -EAGAIN;
}

void k_itimer_rcu_free(rcu_head* head) {
  k_itimer* tmr = container_of(head, k_itimer, rcu);
  kmem_cache_free(posix_timers_cache, tmr);
}

void release_posix_timer(k_itimer* tmr, bool hashed) {
  if (hashed) {
    SpinLockGuard g(hash_lock);
    hlist_del_rcu(&tmr->t_hash);
  }
  put_pid(tmr->it_pid);
  sigqueue_free(tmr->sigq);
  call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

k_itimer* alloc_posix_timer() {
  auto* tmr = static_cast<k_itimer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
  if (!tmr) return nullptr;
  tmr->sigq = sigqueue_alloc();
  if (!tmr->sigq) {
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  memset(&tmr->sigq->info, 0, sizeof tmr->sigq->info);
  return tmr;
}

// The timer of this process with the id, locked, or none.
k_itimer* lock_timer(int timer_id, unsigned long* flags) {
  if (timer_id < 0) return nullptr;
  signal_struct* sig = current->signal;
  rcu_read_lock();
  k_itimer* timr = find_in_bucket(hash_bucket(sig, timer_id), sig, timer_id);
  if (timr) {
    spin_lock_irqsave(&timr->it_lock, *flags);
    if (timr->it_signal == sig) {
      rcu_read_unlock();
      return timr;
    }
    spin_unlock_irqrestore(&timr->it_lock, *flags);
  }
  rcu_read_unlock();
  return nullptr;
}

void unlock_timer(k_itimer* timr, unsigned long flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

// The receiver a request names, or none when the request is bad.
::krevo::pid* good_sigevent(const sigevent* event) {
  task_struct* rtn = current->group_leader;
  if (event->sigev_notify & SIGEV_THREAD_ID) {
    rtn = find_task_by_vpid(event->sigev_notify_thread_id);
    if (!rtn || rtn->signal != current->signal || (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
      return nullptr;
  }
  if ((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
      (event->sigev_signo <= 0 || event->sigev_signo > _NSIG))
    return nullptr;
  return task_pid(rtn);
}

// The list of a process's timers; a record made without it gets it here (under siglock).
list_head* timer_list(signal_struct* sig) {
  if (!sig->posix_timers.next) INIT_LIST_HEAD(&sig->posix_timers);
  return &sig->posix_timers;
}

const k_clock* clock_or_null(int id, long& err) {
  const k_clock* kc = clockid_to_kclock(id);
  err = kc ? 0 : -EINVAL;
  return kc;
}

timespec64 to64(const timespec& t) { return {t.tv_sec, t.tv_nsec}; }
timespec from64(const timespec64& t) { return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)}; }

// Deletes a timer that is locked and belongs to the caller; the lock is released.
void delete_locked(k_itimer* timer, unsigned long flags) {
  spin_lock(&current->sighand->siglock);
  list_del(&timer->list);
  spin_unlock(&current->sighand->siglock);
  // Waiters on its lock find it gone.
  timer->it_signal = nullptr;
  unlock_timer(timer, flags);
  release_posix_timer(timer, true);
}

}  // namespace

// --- Clock table -------------------------------------------------------------------------------

const k_clock* clockid_to_kclock(int id) {
  // Negative ids name CPU-time and dynamic clocks, which this kernel has not.
  if (id < 0 || id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
  return &posix_clocks[id];
}

void posix_timers_register_clock(int clock_id, const k_clock* new_clock) {
  if (static_cast<unsigned>(clock_id) >= static_cast<unsigned>(MAX_CLOCKS)) {
    pr_warn("POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  if (!new_clock->clock_get) {
    pr_warn("POSIX clock id %d lacks clock_get()\n", clock_id);
    return;
  }
  if (!new_clock->clock_getres) {
    pr_warn("POSIX clock id %d lacks clock_getres()\n", clock_id);
    return;
  }
  posix_clocks[clock_id] = *new_clock;
}

int init_posix_timers() {
  auto timers = [](k_clock k) {
    k.timer_create = common_timer_create;
    k.nsleep = common_nsleep;
    k.nsleep_restart = hrtimer_nanosleep_restart;
    k.timer_set = common_timer_set;
    k.timer_del = common_timer_del;
    k.timer_get = common_timer_get;
    return k;
  };
  k_clock realtime = timers({});
  realtime.clock_getres = res_hrtimer;
  realtime.clock_get = get_realtime;
  realtime.clock_set = set_realtime;
  realtime.clock_adj = adj_realtime;
  k_clock monotonic = timers({});
  monotonic.clock_getres = res_hrtimer;
  monotonic.clock_get = get_monotonic;
  k_clock monotonic_raw{};
  monotonic_raw.clock_getres = res_hrtimer;
  monotonic_raw.clock_get = get_monotonic_raw;
  k_clock realtime_coarse{};
  realtime_coarse.clock_getres = res_tick;
  realtime_coarse.clock_get = get_realtime_coarse;
  k_clock monotonic_coarse{};
  monotonic_coarse.clock_getres = res_tick;
  monotonic_coarse.clock_get = get_monotonic_coarse;
  k_clock boottime = timers({});
  boottime.clock_getres = res_hrtimer;
  boottime.clock_get = get_boottime;
  k_clock tai = timers({});
  tai.clock_getres = res_hrtimer;
  tai.clock_get = get_tai;

  posix_timers_register_clock(CLOCK_REALTIME, &realtime);
  posix_timers_register_clock(CLOCK_MONOTONIC, &monotonic);
  posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &monotonic_raw);
  posix_timers_register_clock(CLOCK_REALTIME_COARSE, &realtime_coarse);
  posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &monotonic_coarse);
  posix_timers_register_clock(CLOCK_BOOTTIME, &boottime);
  posix_timers_register_clock(CLOCK_TAI, &tai);
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(init_posix_timers);

// --- Expiry and re-arming -----------------------------------------------------------------------

bool posix_timer_event(k_itimer* timr, int si_private) {
  timr->sigq->info.si_sys_private = si_private;
  int ret = 0;
  rcu_read_lock();
  task_struct* task = pid_task(timr->it_pid, PIDTYPE_PID);
  if (task) ret = send_sigqueue(timr->sigq, task, !(timr->it_sigev_notify & SIGEV_THREAD_ID));
  rcu_read_unlock();
  return ret > 0;
}

void do_schedule_next_timer(siginfo* info) {
  unsigned long flags;
  k_itimer* timr = lock_timer(info->si_tid, &flags);
  if (!timr) return;
  if (timr->it_requeue_pending == info->si_sys_private) {
    schedule_next_timer(timr);
    info->si_overrun += timr->it_overrun_last;
  }
  unlock_timer(timr, flags);
}

void exit_itimers(signal_struct* sig) {
  for (;;) {
    spin_lock_irq(&current->sighand->siglock);
    list_head* head = timer_list(sig);
    if (list_empty(head)) {
      spin_unlock_irq(&current->sighand->siglock);
      return;
    }
    k_itimer* timer = list_first_entry(head, k_itimer, list);
    spin_unlock_irq(&current->sighand->siglock);
    unsigned long flags;
    for (;;) {
      spin_lock_irqsave(&timer->it_lock, flags);
      const k_clock* kc = clockid_to_kclock(timer->it_clock);
      if (!kc || !kc->timer_del || kc->timer_del(timer) != TIMER_RETRY) break;
      unlock_timer(timer, flags);
      cpu_relax();
    }
    delete_locked(timer, flags);
  }
}

// --- System calls --------------------------------------------------------------------------------

long sys_timer_create(int which_clock, sigevent __user* timer_event_spec, int __user* created_timer_id) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->timer_create) return -EOPNOTSUPP;
  k_itimer* new_timer = alloc_posix_timer();
  if (!new_timer) return -EAGAIN;
  spin_lock_init(&new_timer->it_lock);
  int new_timer_id = posix_timer_add(new_timer);
  if (new_timer_id < 0) {
    release_posix_timer(new_timer, false);
    return new_timer_id;
  }
  new_timer->it_id = new_timer_id;
  new_timer->it_clock = which_clock;
  new_timer->it_overrun = -1;

  long error = 0;
  siginfo& info = new_timer->sigq->info;
  if (timer_event_spec) {
    sigevent event;
    if (copy_from_user(&event, timer_event_spec, sizeof event)) {
      error = -EFAULT;
      goto out;
    }
    rcu_read_lock();
    new_timer->it_pid = get_pid(good_sigevent(&event));
    rcu_read_unlock();
    if (!new_timer->it_pid) {
      error = -EINVAL;
      goto out;
    }
    new_timer->it_sigev_notify = event.sigev_notify;
    info.si_signo = event.sigev_signo;
    info.si_value = event.sigev_value;
  } else {
    new_timer->it_sigev_notify = SIGEV_SIGNAL;
    info.si_signo = SIGALRM;
    info.si_value = new_timer_id;
    new_timer->it_pid = get_pid(task_pid(current->group_leader));
  }
  info.si_tid = new_timer_id;
  info.si_code = SI_TIMER;
  if (copy_to_user(created_timer_id, &new_timer_id, sizeof new_timer_id)) {
    error = -EFAULT;
    goto out;
  }
  error = kc->timer_create(new_timer);
  if (error) goto out;
  spin_lock_irq(&current->sighand->siglock);
  new_timer->it_signal = current->signal;
  list_add(&new_timer->list, timer_list(current->signal));
  spin_unlock_irq(&current->sighand->siglock);
  return 0;
out:
  release_posix_timer(new_timer, true);
  return error;
}

long sys_timer_settime(int timer_id, int flags, const itimerspec __user* new_setting, itimerspec __user* old_setting) {
  if (!new_setting) return -EINVAL;
  itimerspec new_spec, old_spec;
  if (copy_from_user(&new_spec, new_setting, sizeof new_spec)) return -EFAULT;
  if (!ts_valid(new_spec.it_interval) || !ts_valid(new_spec.it_value)) return -EINVAL;
  itimerspec* rtn = old_setting ? &old_spec : nullptr;
  int error;
  for (;;) {
    unsigned long lock_flags;
    k_itimer* timr = lock_timer(timer_id, &lock_flags);
    if (!timr) return -EINVAL;
    const k_clock* kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_set)) {
      error = -EINVAL;
    } else {
      error = kc->timer_set(timr, flags, &new_spec, rtn);
    }
    unlock_timer(timr, lock_flags);
    if (error != TIMER_RETRY) break;
    rtn = nullptr;  // the old setting was taken on the first pass
  }
  if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof old_spec)) return -EFAULT;
  return error;
}

long sys_timer_gettime(int timer_id, itimerspec __user* setting) {
  unsigned long flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  itimerspec cur;
  long ret = 0;
  const k_clock* kc = clockid_to_kclock(timr->it_clock);
  if (WARN_ON_ONCE(!kc || !kc->timer_get))
    ret = -EINVAL;
  else
    kc->timer_get(timr, &cur);
  unlock_timer(timr, flags);
  if (!ret && copy_to_user(setting, &cur, sizeof cur)) return -EFAULT;
  return ret;
}

long sys_timer_getoverrun(int timer_id) {
  unsigned long flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  int overrun = timr->it_overrun_last;
  unlock_timer(timr, flags);
  return overrun;
}

long sys_timer_delete(int timer_id) {
  for (;;) {
    unsigned long flags;
    k_itimer* timer = lock_timer(timer_id, &flags);
    if (!timer) return -EINVAL;
    const k_clock* kc = clockid_to_kclock(timer->it_clock);
    if (kc && kc->timer_del && kc->timer_del(timer) == TIMER_RETRY) {
      unlock_timer(timer, flags);
      continue;
    }
    delete_locked(timer, flags);
    return 0;
  }
}

long sys_clock_settime(int which_clock, const timespec __user* tp) {
  long err;
  const k_clock* kc = clock_or_null(which_clock, err);
  if (!kc) return err;
  if (!kc->clock_set) return -EINVAL;
  timespec t;
  if (copy_from_user(&t, tp, sizeof t)) return -EFAULT;
  if (!ts_valid(t)) return -EINVAL;
  timespec64 t64 = to64(t);
  return kc->clock_set(which_clock, &t64);
}

long sys_clock_gettime(int which_clock, timespec __user* tp) {
  long err;
  const k_clock* kc = clock_or_null(which_clock, err);
  if (!kc) return err;
  timespec64 t64;
  int error = kc->clock_get(which_clock, &t64);
  if (error) return error;
  timespec t = from64(t64);
  return copy_to_user(tp, &t, sizeof t) ? -EFAULT : 0;
}

long sys_clock_getres(int which_clock, timespec __user* tp) {
  long err;
  const k_clock* kc = clock_or_null(which_clock, err);
  if (!kc) return err;
  timespec64 t64;
  int error = kc->clock_getres(which_clock, &t64);
  if (error) return error;
  timespec t = from64(t64);
  if (tp && copy_to_user(tp, &t, sizeof t)) return -EFAULT;
  return 0;
}

long sys_clock_nanosleep(int which_clock, int flags, const timespec __user* rqtp, timespec __user* rmtp) {
  long err;
  const k_clock* kc = clock_or_null(which_clock, err);
  if (!kc) return err;
  if (!kc->nsleep) return -EOPNOTSUPP;
  timespec t;
  if (copy_from_user(&t, rqtp, sizeof t)) return -EFAULT;
  // Negative nanoseconds are refused as well as a full second or more.
  if (!ts_valid(t)) return -EINVAL;
  timespec64 t64 = to64(t);
  return kc->nsleep(which_clock, flags, &t64, rmtp);
}

long sys_clock_adjtime(int which_clock, timex __user* utx) {
  long err;
  const k_clock* kc = clock_or_null(which_clock, err);
  if (!kc) return err;
  if (!kc->clock_adj) return -EOPNOTSUPP;
  timex ktx;
  if (copy_from_user(&ktx, utx, sizeof ktx)) return -EFAULT;
  int ret = kc->clock_adj(which_clock, &ktx);
  if (ret >= 0 && copy_to_user(utx, &ktx, sizeof ktx)) return -EFAULT;
  return ret;
}

long clock_nanosleep_restart(restart_block* restart) {
  const k_clock* kc = clockid_to_kclock(restart->nanosleep.clockid);
  if (WARN_ON_ONCE(!kc || !kc->nsleep_restart)) return -EINVAL;
  return kc->nsleep_restart(restart);
}

}  // namespace krevo

// High-resolution timers (interim: a timer records its expiry and its queued state; no
// queue runs it, so nothing expires until the timer code with its per-processor queues
// replaces this file).
#include <krevo/hrtimer.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>

namespace krevo {

void hrtimer_init(hrtimer* timer, int, hrtimer_mode mode) {
  memset(timer, 0, sizeof *timer);
  timerqueue_init(&timer->node);
  timer->is_rel = mode & HRTIMER_MODE_REL;
}

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 slack, hrtimer_mode mode) {
  if (mode & HRTIMER_MODE_REL) tim += ktime_get();
  hrtimer_set_expires_range_ns(timer, tim, slack);
  __atomic_store_n(&timer->state, HRTIMER_STATE_ENQUEUED, __ATOMIC_RELEASE);
}

int hrtimer_try_to_cancel(hrtimer* timer) {
  return __atomic_exchange_n(&timer->state, HRTIMER_STATE_INACTIVE, __ATOMIC_ACQ_REL) ? 1 : 0;
}

int hrtimer_cancel(hrtimer* timer) { return hrtimer_try_to_cancel(timer); }

bool hrtimer_active(const hrtimer* timer) { return __atomic_load_n(&timer->state, __ATOMIC_ACQUIRE); }

u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval) {
  ktime_t delta = now - hrtimer_get_expires(timer);
  if (delta < 0) return 0;
  if (interval < 1) interval = 1;
  u64 orun = 1;
  if (delta >= interval) {
    orun = static_cast<u64>(delta / interval);
    timer->node.expiry += static_cast<ktime_t>(orun) * interval;
    timer->_softexpires += static_cast<ktime_t>(orun) * interval;
    if (timer->node.expiry > now) return orun;
    orun++;
  }
  timer->node.expiry += interval;
  timer->_softexpires += interval;
  return orun;
}

ktime_t hrtimer_cb_get_time(hrtimer*) { return ktime_get(); }

namespace {

hrtimer_restart hrtimer_wakeup(hrtimer* timer) {
  hrtimer_sleeper* t = container_of(timer, hrtimer_sleeper, timer);
  task_struct* task = t->task;
  t->task = nullptr;
  if (task) (void)wake_up_process(task);
  return HRTIMER_NORESTART;
}

}  // namespace

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

}  // namespace krevo

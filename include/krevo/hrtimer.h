// High-resolution timers' services: sleeping until a nanosecond time, and the notices
// timekeeping gives them.
#pragma once
#include <krevo/ktime.h>
#include <krevo/timerqueue.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct hrtimer_clock_base;

enum hrtimer_mode : unsigned {
  HRTIMER_MODE_ABS = 0x0,
  HRTIMER_MODE_REL = 0x1,
  HRTIMER_MODE_PINNED = 0x2,
  HRTIMER_MODE_ABS_PINNED = 0x2,
  HRTIMER_MODE_REL_PINNED = 0x3,
};

// What a timer function returns: leave the timer stopped, or run it again at the expiry
// the function moved it to.
enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

constexpr unsigned char HRTIMER_STATE_INACTIVE = 0, HRTIMER_STATE_ENQUEUED = 1;

// A timer that runs its function at a nanosecond time of its clock: the hard expiry in
// the queue node, the soft one (hard less the slack) beside it.
struct hrtimer {
  timerqueue_node node;
  ktime_t _softexpires;
  hrtimer_restart (*function)(hrtimer* timer);
  hrtimer_clock_base* base;
  unsigned char state;
  unsigned char is_rel;
};

// A timer and the task it wakes; the task is cleared when the timer ran out.
struct hrtimer_sleeper {
  hrtimer timer;
  task_struct* task;
};

// Prepares a timer of clock clock_id (1: monotonic) for the mode's kind of expiry.
void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode);
// (Re)arms the timer at tim (from now, in a relative mode) with slack ns.
void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 slack, hrtimer_mode mode);
inline void hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
inline ktime_t hrtimer_get_expires(const hrtimer* timer) { return timer->node.expiry; }
inline ktime_t hrtimer_get_softexpires(const hrtimer* timer) { return timer->_softexpires; }
inline void hrtimer_set_expires(hrtimer* timer, ktime_t time) { timer->node.expiry = timer->_softexpires = time; }
inline void hrtimer_set_expires_range_ns(hrtimer* timer, ktime_t time, u64 delta) {
  timer->_softexpires = time;
  timer->node.expiry = time + static_cast<ktime_t>(delta);
}
inline void hrtimer_start_expires(hrtimer* timer, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, timer->_softexpires, static_cast<u64>(timer->node.expiry - timer->_softexpires), mode);
}
// 0 not active, 1 removed, -1 its function runs now.
int hrtimer_try_to_cancel(hrtimer* timer);
// 0 or 1 as above, after waiting for a running function.
int hrtimer_cancel(hrtimer* timer);
// Queued, or its function runs.
bool hrtimer_active(const hrtimer* timer);
inline bool hrtimer_is_queued(const hrtimer* timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
// Moves the expiry past now by whole intervals: how many (0 when it lies after now).
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
// The time of the timer's clock.
ktime_t hrtimer_cb_get_time(hrtimer* timer);
void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task);

// Sleeps (the caller has set its task state) until *expires on the monotonic clock, with
// delta ns of slack; 0 when the time came, -EINTR when woken earlier. A null expiry
// sleeps until woken; an expiry of 0 returns 0 at once.
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode);

// Told after the wall clock was set or stepped; the delayed form from the tick.
void clock_was_set();
void clock_was_set_delayed();

}  // namespace krevo

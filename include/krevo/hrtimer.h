// High-resolution timers: nanosecond expiries on four clocks, kept per CPU in
// time-ordered queues that program the CPU's tick device.
#pragma once
#include <krevo/ktime.h>
#include <krevo/seqlock.h>
#include <krevo/spinlock.h>
#include <krevo/compiler.h>
#include <krevo/time.h>
#include <krevo/time64.h>
#include <krevo/hrtimer_types.h>
#include <krevo/timerqueue.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct clock_event_device;
struct restart_block;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;

// Clock ids of the timers' clocks.
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_TAI = 11;

enum hrtimer_base_type { HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_BASE_TAI, HRTIMER_MAX_CLOCK_BASES };

struct hrtimer_clock_base {
  hrtimer_cpu_base* cpu_base;
  int index;
  int clockid;
  timerqueue_head active;
  ktime_t (*get_time)();
  ktime_t offset;
};

struct hrtimer_cpu_base {
  raw_spinlock_t lock;
  seqcount_t seq;
  hrtimer* running;
  unsigned cpu;
  unsigned active_bases;
  unsigned clock_was_set_seq;
  bool migration_enabled;
  bool nohz_active;
  unsigned in_hrtirq : 1, hres_active : 1, hang_detected : 1;
  ktime_t expires_next;
  hrtimer* next_timer;
  unsigned nr_events;
  unsigned nr_retries;
  unsigned nr_hangs;
  unsigned max_hang_time;
  hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern unsigned hrtimer_resolution;
extern int hrtimer_hres_enabled;
hrtimer_cpu_base* hrtimer_base_of(unsigned cpu);

inline void hrtimer_set_expires(hrtimer* t, ktime_t time) {
  t->node.expiry = time;
  t->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer* t, ktime_t time, u64 delta) {
  t->_softexpires = time;
  t->node.expiry = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
inline ktime_t hrtimer_get_expires(const hrtimer* t) { return t->node.expiry; }
inline ktime_t hrtimer_get_softexpires(const hrtimer* t) { return t->_softexpires; }
inline void hrtimer_add_expires_ns(hrtimer* t, u64 ns) {
  t->node.expiry = ktime_add_safe(t->node.expiry, static_cast<ktime_t>(ns));
  t->_softexpires = ktime_add_safe(t->_softexpires, static_cast<ktime_t>(ns));
}
inline bool hrtimer_is_queued(const hrtimer* t) { return t->state & HRTIMER_STATE_ENQUEUED; }
// The time of the timer's clock (the timer is initialised).
inline ktime_t hrtimer_cb_get_time(const hrtimer* t) { return t->base->get_time(); }
// Whether the timer's callback runs on its CPU now.
bool hrtimer_callback_running(const hrtimer* timer);

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
inline void hrtimer_start_expires(hrtimer* timer, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, timer->_softexpires,
                         static_cast<u64>(timer->node.expiry - timer->_softexpires), mode);
}
// 0 not active, 1 removed, -1 its callback runs now.
int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
bool hrtimer_active(const hrtimer* timer);
// Moves the expiry past now by whole intervals; the number of intervals.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval);
ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust);
inline ktime_t hrtimer_get_remaining(const hrtimer* timer) { return __hrtimer_get_remaining(timer, false); }
s64 __ktime_divns(ktime_t kt, s64 div);

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task);
// Sleeps until the sleeper's timer expires or a signal comes: 1 when it expired.
int do_nanosleep(hrtimer_sleeper* t, hrtimer_mode mode);
long hrtimer_nanosleep(const timespec64* rqtp, timespec __user* rmtp, hrtimer_mode mode, int clockid);
long hrtimer_nanosleep_restart(restart_block* restart);
long sys_nanosleep(timespec __user* rqtp, timespec __user* rmtp);
// 0 when the timer expired, -EINTR when woken earlier; a null expiry sleeps for ever.
int schedule_hrtimeout_range_clock(ktime_t* expires, u64 delta, hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode);

void hrtimer_interrupt(clock_event_device* dev);
void hrtimer_run_queues();
int hrtimers_prepare_cpu(unsigned cpu);
int hrtimers_dead_cpu(unsigned cpu);
void hrtimers_init();
void hrtimers_resume();
// The "highres=" start-up option.
int setup_hrtimer_hres(char* str);

// Told after the wall clock was set or stepped; the delayed form from the tick.
void clock_was_set();
void clock_was_set_delayed();

}  // namespace krevo

// POSIX clocks and per-process interval timers: the clock table by id and the timers a
// process creates, whose expiries queue a preallocated signal.
#pragma once
#include <krevo/hrtimer.h>
#include <krevo/list.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/time.h>
#include <krevo/time64.h>
#include <krevo/types.h>

namespace krevo {

struct pid;
struct restart_block;
struct siginfo;
struct signal_struct;
struct sigqueue;
struct timex;

constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int MAX_CLOCKS = 16;

// How an expiry is told.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

constexpr int TIMER_ABSTIME = 1;
// A timer operation met the expiry handler running: unlock and try again.
constexpr int TIMER_RETRY = 1;

// A timer setting: the interval, then the value.
struct itimerspec {
  timespec it_interval;
  timespec it_value;
};
static_assert(sizeof(itimerspec) == 16);

// What a caller asks of a timer's expiry.
struct sigevent {
  int sigev_value;
  int sigev_signo;
  int sigev_notify;
  int sigev_notify_thread_id;
  int _pad[12];
};
static_assert(sizeof(sigevent) == 64 && __builtin_offsetof(sigevent, sigev_signo) == 4 &&
              __builtin_offsetof(sigevent, sigev_notify) == 8 &&
              __builtin_offsetof(sigevent, sigev_notify_thread_id) == 12);

// One timer of a process.
struct k_itimer {
  list_head list;    // in the owner's signal record
  hlist_node t_hash;
  spinlock_t it_lock;
  int it_clock;
  int it_id;
  int it_overrun;       // since the last signal was queued (-1 to start with)
  int it_overrun_last;  // reported with the last delivered signal
  int it_requeue_pending;  // bit 0: a periodic signal waits for re-arming; +2 per reset
  int it_sigev_notify;
  signal_struct* it_signal;  // none once deleted
  ::krevo::pid* it_pid;      // who receives the signal (referenced)
  sigqueue* sigq;
  union {
    struct {
      hrtimer timer;
      ktime_t interval;
    } real;
  } it;
  rcu_head rcu;
};

// The operations of one clock; any may be missing.
struct k_clock {
  int (*clock_getres)(int which_clock, timespec64* tp);
  int (*clock_set)(int which_clock, const timespec64* tp);
  int (*clock_get)(int which_clock, timespec64* tp);
  int (*clock_adj)(int which_clock, timex* tx);
  int (*timer_create)(k_itimer* timer);
  long (*nsleep)(int which_clock, int flags, const timespec64* t, timespec __user* rmtp);
  long (*nsleep_restart)(restart_block* restart);
  int (*timer_set)(k_itimer* timr, int flags, const itimerspec* new_setting, itimerspec* old_setting);
  int (*timer_del)(k_itimer* timr);
  void (*timer_get)(k_itimer* timr, itimerspec* cur_setting);
};

// The clock an id names, or none.
const k_clock* clockid_to_kclock(int id);
void posix_timers_register_clock(int clock_id, const k_clock* new_clock);
int init_posix_timers();
// Queues the timer's signal: true when it was not queued because the receiver ignores it.
bool posix_timer_event(k_itimer* timr, int si_private);
// The signal code dequeued a timer's signal: re-arm a periodic timer.
void do_schedule_next_timer(siginfo* info);
// Deletes every timer of a process that exits or runs a new program.
void exit_itimers(signal_struct* sig);

long sys_timer_create(int which_clock, sigevent __user* timer_event_spec, int __user* created_timer_id);
long sys_timer_settime(int timer_id, int flags, const itimerspec __user* new_setting, itimerspec __user* old_setting);
long sys_timer_gettime(int timer_id, itimerspec __user* setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
long sys_clock_settime(int which_clock, const timespec __user* tp);
long sys_clock_gettime(int which_clock, timespec __user* tp);
long sys_clock_getres(int which_clock, timespec __user* tp);
long sys_clock_nanosleep(int which_clock, int flags, const timespec __user* rqtp, timespec __user* rmtp);
long sys_clock_adjtime(int which_clock, timex __user* utx);
long clock_nanosleep_restart(restart_block* restart);

}  // namespace krevo

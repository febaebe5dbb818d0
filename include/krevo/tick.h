// The tick: each CPU's tick device, periodic or emulated by a high-resolution timer.
#pragma once
#include <krevo/hrtimer.h>
#include <krevo/ktime.h>
#include <krevo/smp.h>

namespace krevo {

struct clock_event_device;

enum tick_device_mode { TICKDEV_MODE_PERIODIC, TICKDEV_MODE_ONESHOT };

struct tick_device {
  clock_event_device* evtdev;
  tick_device_mode mode;
};

struct tick_sched {
  hrtimer sched_timer;
  unsigned long check_clocks;
  int nohz_mode;
  ktime_t last_tick;
  int inidle;
  int tick_stopped;
  unsigned long idle_jiffies;
  unsigned long idle_calls;
  unsigned long idle_sleeps;
  int idle_active;
  ktime_t idle_entrytime;
  ktime_t idle_waketime;
  ktime_t idle_exittime;
  ktime_t idle_sleeptime;
  ktime_t iowait_sleeptime;
  ktime_t sleep_length;
  unsigned long last_jiffies;
  u64 next_timer;
  ktime_t idle_expires;
  int do_timer_last;
  unsigned tick_dep_mask;
};

DECLARE_PER_CPU(tick_device, tick_cpu_device);
DECLARE_PER_CPU(tick_sched, tick_cpu_sched);

constexpr int TICK_DO_TIMER_NONE = -1;
constexpr int TICK_DO_TIMER_BOOT = -2;
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t tick_period;
extern ktime_t last_jiffies_update;
extern int sched_skew_tick;

tick_device* tick_get_device(unsigned cpu);
tick_sched* tick_get_tick_sched(unsigned cpu);

void tick_init();
void tick_irq_enter();
// Told after timekeeping switched clock sources (every possible CPU checks its mode).
void tick_clock_notify();
void tick_oneshot_notify();
// Non-zero while this processor's tick runs in one-shot mode.
int tick_oneshot_mode_active();
int tick_is_oneshot_available();
int tick_broadcast_oneshot_control(int state);
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres();
void tick_setup_sched_timer();
void tick_cancel_sched_timer(unsigned cpu);
[[nodiscard]] int tick_program_event(ktime_t expires, int force);
void tick_handover_do_timer();
void tick_suspend_local();
void tick_resume_local();
void tick_suspend();
void tick_resume();
// The "skew_tick" start-up option.
int skew_tick(char* str);

// Per-tick work of every CPU (the timer wheel's).
void update_process_times(int user_tick);

}  // namespace krevo

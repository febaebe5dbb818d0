// The high-resolution timer record and its modes, apart from the clock ids and the
// services, for structures that embed a timer (the deadline entity of every task).
#pragma once
#include <krevo/ktime.h>
#include <krevo/timerqueue.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct hrtimer_clock_base;

enum hrtimer_mode : int {
  HRTIMER_MODE_ABS = 0x0,
  HRTIMER_MODE_REL = 0x1,
  HRTIMER_MODE_PINNED = 0x02,
  HRTIMER_MODE_ABS_PINNED = 0x02,
  HRTIMER_MODE_REL_PINNED = 0x03,
};

enum hrtimer_restart : int { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

constexpr u8 HRTIMER_STATE_INACTIVE = 0x00;
constexpr u8 HRTIMER_STATE_ENQUEUED = 0x01;

struct hrtimer {
  timerqueue_node node;  // the hard expiry is the key
  ktime_t _softexpires;
  hrtimer_restart (*function)(hrtimer* timer);
  hrtimer_clock_base* base;
  u8 state;
  u8 is_rel;
};

struct hrtimer_sleeper {
  hrtimer timer;
  task_struct* task;
};

}  // namespace krevo

// Rate limiting of log messages: at most burst events per interval ticks.
#pragma once
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;
// The refused-events report is left to the owner, when it releases the state.
constexpr unsigned long RL_REPORT_ON_RELEASE = 1ul << 0;

struct ratelimit_state {
  raw_spinlock_t lock;
  int interval;  // ticks; 0 switches limiting off
  int burst;     // events allowed per interval; 0 allows none
  int printed;   // events allowed in the current interval
  int missed;    // events refused since the last report
  unsigned long begin;  // tick count at the start of the interval; 0 = not started
  unsigned long flags;
};

#define RATELIMIT_STATE_INIT(interval_init, burst_init) \
  { {}, (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  ::krevo::ratelimit_state name = RATELIMIT_STATE_INIT(interval_init, burst_init)

inline void ratelimit_state_init(ratelimit_state* rs, int interval, int burst) {
  spin_lock_init(&rs->lock);
  rs->interval = interval;
  rs->burst = burst;
  rs->printed = rs->missed = 0;
  rs->begin = 0;
  rs->flags = 0;
}

inline void ratelimit_set_flags(ratelimit_state* rs, unsigned long flags) { rs->flags = flags; }

// Releasing a state that reports on release: logs what it refused.
inline void ratelimit_state_exit(ratelimit_state* rs) {
  if (!(rs->flags & RL_REPORT_ON_RELEASE)) return;
  if (rs->missed) {
    printk(KERN_WARNING "%s: %d output lines suppressed due to ratelimiting\n", current->comm, rs->missed);
    rs->missed = 0;
  }
}

// 1 when the event may proceed, 0 when it is refused.
int ___ratelimit(ratelimit_state* rs, const char* func);

}  // namespace krevo

#define __ratelimit(state) ::krevo::___ratelimit((state), __func__)

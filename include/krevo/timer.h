// Kernel timers: a function run once when the tick count reaches `expires`.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct timer_list {
  timer_list* next;
  timer_list** pprev;  // null while the timer is not pending
  unsigned long expires;
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;
};

void init_timer(timer_list* timer);
void setup_timer(timer_list* timer, void (*function)(unsigned long), unsigned long data);
// Arms a timer that is not pending (arming a pending one is a kernel bug).
void add_timer(timer_list* timer);
// Re-arms for `expires`; 1 when the timer was pending, else 0.
int mod_timer(timer_list* timer, unsigned long expires);
// Disarms; 1 when the timer was pending, else 0.
int del_timer(timer_list* timer);
inline bool timer_pending(const timer_list* timer) { return timer->pprev != nullptr; }

// Rounding to whole seconds, skewed by 3 jiffies per processor so that processors do not
// all fire in the same jiffy; an expiry that would not lie after now comes back unchanged.
unsigned long __round_jiffies(unsigned long j, unsigned cpu);
unsigned long __round_jiffies_relative(unsigned long delta, unsigned cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long delta);

}  // namespace krevo

// Kernel timers: a function run once from the timer soft interrupt after jiffies have
// passed `expires`, kept on per-processor wheels of hashed buckets (9 levels of 64,
// each level 8 times coarser), never early and at most one granule of the timer's level
// late. Also the rounding of expiry times to whole seconds and the per-tick work.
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

// The flags word: owning base's processor, migrating, deferrable, pinned, irq-safe, and
// the bucket of a pending timer.
constexpr u32 TIMER_CPUMASK = 0x0003FFFFu, TIMER_MIGRATING = 0x00040000u,
              TIMER_BASEMASK = TIMER_CPUMASK | TIMER_MIGRATING, TIMER_DEFERRABLE = 0x00080000u,
              TIMER_PINNED = 0x00100000u, TIMER_IRQSAFE = 0x00200000u, TIMER_ARRAYSHIFT = 22,
              TIMER_ARRAYMASK = 0xFFC00000u;

// Wheel geometry.
constexpr unsigned LVL_CLK_SHIFT = 3, LVL_BITS = 6, LVL_SIZE = 1u << LVL_BITS,
                   LVL_DEPTH = 9, WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;
constexpr unsigned lvl_shift(unsigned n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned n) { return 1ul << lvl_shift(n); }
constexpr unsigned long lvl_start(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
static_assert(WHEEL_TIMEOUT_CUTOFF == 1056964608ul && WHEEL_TIMEOUT_MAX == 1040187392ul);
static_assert(lvl_start(1) == 63 && lvl_start(8) == 132120576ul);
static_assert(WHEEL_SIZE <= (TIMER_ARRAYMASK >> TIMER_ARRAYSHIFT) + 1);

// The bucket (64 x level + slot) a timer expiring at `expires` goes into when the
// wheel's clock is clk.
unsigned calc_wheel_index(unsigned long expires, unsigned long clk);
inline unsigned timer_get_idx(const timer_list* timer) {
  return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

// Not pending, on the calling processor's base, with flags; name and key are unused.
void init_timer_key(timer_list* timer, u32 flags, const char* name, void* key);
inline void init_timer(timer_list* timer) { init_timer_key(timer, 0, nullptr, nullptr); }
inline void __setup_timer(timer_list* timer, void (*function)(unsigned long), unsigned long data,
                          u32 flags) {
  init_timer_key(timer, flags, nullptr, nullptr);
  timer->function = function;
  timer->data = data;
}
inline void setup_timer(timer_list* timer, void (*function)(unsigned long), unsigned long data) {
  __setup_timer(timer, function, data, 0);
}
inline bool timer_pending(const timer_list* timer) { return timer->pprev != nullptr; }

// Arms a timer that is not pending at its stored expiry (a pending one, or one without a
// function, stops the system).
void add_timer(timer_list* timer);
// As add_timer, on processor cpu's base.
void add_timer_on(timer_list* timer, unsigned cpu);
// (Re-)arms for `expires` on the calling processor's base; 1 when it was pending, else 0.
int mod_timer(timer_list* timer, unsigned long expires);
// As mod_timer, for a pending timer only: an idle one is left alone (0).
int mod_timer_pending(timer_list* timer, unsigned long expires);
// Disarms; 1 when the timer was pending, else 0. A running callback is not waited for.
int del_timer(timer_list* timer);
// -1 while the callback runs on its base (nothing done), else as del_timer.
int try_to_del_timer_sync(timer_list* timer);
// As del_timer, after waiting until the callback runs nowhere. The caller must not hold
// a lock the callback takes.
int del_timer_sync(timer_list* timer);

// Rounding to whole seconds, skewed by 3 jiffies per processor so that processors do not
// all fire in the same jiffy; an expiry that would not lie after now comes back unchanged.
unsigned long __round_jiffies(unsigned long j, unsigned cpu);
unsigned long __round_jiffies_relative(unsigned long delta, unsigned cpu);
unsigned long __round_jiffies_up(unsigned long j, unsigned cpu);
unsigned long __round_jiffies_up_relative(unsigned long delta, unsigned cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long delta);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long delta);

// Per-tick work of the current processor (user_tick: the tick interrupted user mode),
// and its timer half: raises the timer soft interrupt once jiffies reach the wheel.
void update_process_times(int user_tick);
void run_local_timers();
// The callback of schedule_timeout's timer: wakes the task data names.
void process_timeout(unsigned long data);

void init_timers();
// Moves a dead processor's timers to the calling processor's base; 0.
int timers_dead_cpu(unsigned cpu);

}  // namespace krevo

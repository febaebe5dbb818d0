// The load average: the exponentially smoothed count of runnable and uninterruptibly
// sleeping tasks, in fixed point with 11 fractional bits, sampled every 5001 jiffies.
#include <krevo/jiffies.h>
#include <krevo/loadavg.h>

#include "sched.h"

namespace krevo {

unsigned long avenrun[3];
long calc_load_tasks;  // atomic: the processors' folded active counts
unsigned long calc_load_update;

namespace {

constexpr unsigned long FSHIFT = 11, FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
  unsigned long newload = load * exp + active * (FIXED_1 - exp);
  if (active >= load) newload += FIXED_1 - 1;
  return newload / FIXED_1;
}

}  // namespace

void calc_load_init() {
  calc_load_update = jiffies + LOAD_FREQ;
  __atomic_store_n(&calc_load_tasks, 0, __ATOMIC_RELAXED);
  avenrun[0] = avenrun[1] = avenrun[2] = 0;
}

long calc_load_fold_active(rq* rq, long adjust) {
  long nr_active = static_cast<long>(rq->nr_running) - adjust + static_cast<long>(rq->nr_uninterruptible);
  long delta = 0;
  if (nr_active != rq->calc_load_active) {
    delta = nr_active - rq->calc_load_active;
    rq->calc_load_active = nr_active;
  }
  return delta;
}

void calc_global_load_tick(rq* rq) {
  if (static_cast<long>(jiffies - rq->calc_load_update) < 0) return;
  long delta = calc_load_fold_active(rq, 0);
  if (delta) __atomic_fetch_add(&calc_load_tasks, delta, __ATOMIC_SEQ_CST);
  rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(unsigned long) {
  if (static_cast<long>(jiffies - (calc_load_update + 10)) < 0) return;
  long active = __atomic_load_n(&calc_load_tasks, __ATOMIC_SEQ_CST);
  unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, a);
  avenrun[1] = calc_load(avenrun[1], EXP_5, a);
  avenrun[2] = calc_load(avenrun[2], EXP_15, a);
  calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long* loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}

}  // namespace krevo

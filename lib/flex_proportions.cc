// Flexible proportions. The global period moves under the sequence counter; each share
// catches up with it lazily, under its own lock, halving its count per period missed.
#include <krevo/cpumask.h>
#include <krevo/flex_proportions.h>
#include <krevo/kernel.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

constexpr unsigned BITS_PER_LONG = 32;

// The batch of per-processor shares: 8 x (highest set bit of nr_cpu_ids, from 1).
s32 prop_batch() { return static_cast<s32>(8 * (32 - __builtin_clz(nr_cpu_ids))); }

// The share's fraction: read (after catching the share up) under the read side of the
// sequence, then made at most 1 with a positive denominator, whatever the counters'
// errors. The denominator is the global counter read without summing.
template <typename ReadShare>
void fraction(fprop_global* p, ReadShare read_share, unsigned long* numerator, unsigned long* denominator) {
  unsigned long num, den;
  unsigned seq;
  do {
    seq = read_seqcount_begin(&p->sequence);
    num = read_share();
    den = static_cast<unsigned long>(percpu_counter_read_positive(&p->events));
  } while (read_seqcount_retry(&p->sequence, seq));
  if (den <= num) den = num ? num : 1;
  *denominator = den;
  *numerator = num;
}

void fprop_reflect_period_single(fprop_global* p, fprop_local_single* pl) {
  unsigned period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  SpinLockIrqSave g(pl->lock);
  if (pl->period >= period) return;  // someone else caught up meanwhile
  unsigned missed = period - pl->period;
  if (missed < BITS_PER_LONG)
    pl->events >>= missed;
  else
    pl->events = 0;
  pl->period = period;
}

void fprop_reflect_period_percpu(fprop_global* p, fprop_local_percpu* pl) {
  unsigned period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  SpinLockIrqSave g(pl->lock);
  if (pl->period >= period) return;
  unsigned missed = period - pl->period;
  if (missed < BITS_PER_LONG) {
    s64 val = percpu_counter_read(&pl->events);
    // Close to zero the approximate value may be far off.
    if (val < static_cast<s64>(nr_cpu_ids) * prop_batch()) val = percpu_counter_sum(&pl->events);
    __percpu_counter_add(&pl->events, -val + (val >> missed), prop_batch());
  } else {
    percpu_counter_set(&pl->events, 0);
  }
  pl->period = period;
}

}  // namespace

int fprop_global_init(fprop_global* p, gfp_t gfp) {
  p->period = 0;
  int err = percpu_counter_init(&p->events, 1, gfp);
  if (err) return err;
  seqcount_init(&p->sequence);
  return 0;
}

void fprop_global_destroy(fprop_global* p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(fprop_global* p, int periods) {
  if (periods < 0) return false;
  unsigned long flags;
  local_irq_save(flags);
  s64 events = percpu_counter_sum(&p->events);
  if (events <= 1) {  // nothing to age
    local_irq_restore(flags);
    return false;
  }
  write_seqcount_begin(&p->sequence);
  if (periods < 64) events -= events >> periods;
  // An add keeps the events counted since the sum.
  percpu_counter_add(&p->events, -events);
  p->period += static_cast<unsigned>(periods);
  write_seqcount_end(&p->sequence);
  local_irq_restore(flags);
  return true;
}

int fprop_local_init_single(fprop_local_single* pl) {
  pl->events = 0;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_single(fprop_local_single*) {}

void __fprop_inc_single(fprop_global* p, fprop_local_single* pl) {
  fprop_reflect_period_single(p, pl);
  pl->events++;
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator) {
  fraction(
      p,
      [p, pl] {
        fprop_reflect_period_single(p, pl);
        return pl->events;
      },
      numerator, denominator);
}

int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t gfp) {
  int err = percpu_counter_init(&pl->events, 0, gfp);
  if (err) return err;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu* pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl) {
  fprop_reflect_period_percpu(p, pl);
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator) {
  fraction(
      p,
      [p, pl] {
        fprop_reflect_period_percpu(p, pl);
        return static_cast<unsigned long>(percpu_counter_read_positive(&pl->events));
      },
      numerator, denominator);
}

void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac) {
  if (unlikely(static_cast<unsigned>(max_frac) < FPROP_FRAC_BASE)) {
    unsigned long numerator, denominator;
    fprop_fraction_percpu(p, pl, &numerator, &denominator);
    if (numerator > ((static_cast<u64>(denominator) * static_cast<unsigned>(max_frac)) >> FPROP_FRAC_SHIFT)) return;
  } else {
    fprop_reflect_period_percpu(p, pl);
  }
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}

}  // namespace krevo

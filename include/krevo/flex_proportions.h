// Flexible proportions: each participant's share of recent events, older events
// counting half for every period that has passed.
#pragma once
#include <krevo/percpu_counter.h>
#include <krevo/seqlock.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr unsigned FPROP_FRAC_SHIFT = 10;
constexpr unsigned long FPROP_FRAC_BASE = 1ul << FPROP_FRAC_SHIFT;

struct fprop_global {
  percpu_counter events;  // starts at 1
  unsigned period;
  seqcount_t sequence;  // odd while the period changes
};

[[nodiscard]] int fprop_global_init(fprop_global* p, gfp_t gfp);
void fprop_global_destroy(fprop_global* p);
bool fprop_new_period(fprop_global* p, int periods);

// A share counted in one word.
struct fprop_local_single {
  unsigned long events;
  unsigned period;
  raw_spinlock_t lock;
};

[[nodiscard]] int fprop_local_init_single(fprop_local_single* pl);
void fprop_local_destroy_single(fprop_local_single* pl);
void __fprop_inc_single(fprop_global* p, fprop_local_single* pl);
void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator);

// A share counted per processor.
struct fprop_local_percpu {
  percpu_counter events;
  unsigned period;
  raw_spinlock_t lock;
};

[[nodiscard]] int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu* pl);
void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl);
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator);

}  // namespace krevo

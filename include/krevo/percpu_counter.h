// Approximate 64-bit counters: adds go to a per-processor 32-bit delta and reach the
// shared total only in batches; exact reads and comparisons cost more.
#pragma once
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct percpu_counter {
  raw_spinlock_t lock;
  s64 count;
  list_head list;       // on percpu_counters
  s32* counters;    // per-processor deltas; null before init and after destroy
};

extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp,
                                        lock_class_key* key);
[[nodiscard]] inline int percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp) {
  return __percpu_counter_init(fbc, amount, gfp, nullptr);
}
void percpu_counter_destroy(percpu_counter* fbc);
void percpu_counter_set(percpu_counter* fbc, s64 amount);
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter* fbc);
int __percpu_counter_compare(percpu_counter* fbc, s64 rhs, s32 batch);

inline void percpu_counter_add(percpu_counter* fbc, s64 amount) {
  __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
inline void percpu_counter_sub(percpu_counter* fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }
inline int percpu_counter_compare(percpu_counter* fbc, s64 rhs) {
  return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
inline s64 percpu_counter_sum(percpu_counter* fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(percpu_counter* fbc) {
  s64 r = __percpu_counter_sum(fbc);
  return r < 0 ? 0 : r;
}
// The shared total alone (no lock, no deltas).
inline s64 percpu_counter_read(percpu_counter* fbc) { return __atomic_load_n(&fbc->count, __ATOMIC_RELAXED); }
inline s64 percpu_counter_read_positive(percpu_counter* fbc) {
  s64 r = percpu_counter_read(fbc);
  return r < 0 ? 0 : r;
}
inline bool percpu_counter_initialized(const percpu_counter* fbc) { return fbc->counters != nullptr; }

// Processor hot-plug callbacks, and their registration at start-up.
int compute_batch_value(unsigned cpu);
int percpu_counter_cpu_dead(unsigned cpu);
void percpu_counter_startup();

}  // namespace krevo

// The deadline heap of a root domain: the processors with deadline tasks in a max-heap
// by their earliest deadline, and the free set of online processors without any.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr int IDX_INVALID = -1;

// One array serves as the heap (dl and cpu at heap position i) and as the index of each
// processor (idx of element c: processor c's heap position).
struct cpudl_item {
  u64 dl;
  int cpu;
  int idx;
};

struct cpudl {
  spinlock_t lock;
  int size;
  cpumask_t free_cpus;
  cpudl_item elements[NR_CPUS];
};

// An empty heap and free set; 0 (the storage is part of its root domain).
[[nodiscard]] int cpudl_init(cpudl* cp);
void cpudl_cleanup(cpudl* cp);
void cpudl_set(cpudl* cp, int cpu, u64 dl);
void cpudl_clear(cpudl* cp, int cpu);
void cpudl_set_freecpu(cpudl* cp, int cpu);
void cpudl_clear_freecpu(cpudl* cp, int cpu);
// The best processor for p (or -1): a free one it may use, else the heap's top when p's
// deadline is earlier; the candidates into later_mask when one is given.
int cpudl_find(cpudl* cp, task_struct* p, cpumask* later_mask);

// Whether deadline a comes before b (signed difference, so the clock may wrap).
inline bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

}  // namespace krevo

// The processor priority map: every processor of a root domain filed under the map
// priority of the most urgent work queued on it, searched without run-queue locks.
#pragma once
#include <krevo/atomic.h>
#include <krevo/cpumask.h>
#include <krevo/sched.h>

namespace krevo {

// Map priorities: invalid (not in the map), idle, normal (fair), then real-time
// priority 99 up to 0 as 2 up to 101.
constexpr int CPUPRI_NR_PRIORITIES = MAX_RT_PRIO + 2;
constexpr int CPUPRI_INVALID = -1, CPUPRI_IDLE = 0, CPUPRI_NORMAL = 1;

struct cpupri_vec {
  atomic_t count;  // processors filed here
  cpumask_t mask;
};

struct cpupri {
  cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
  int cpu_to_pri[NR_CPUS];  // each processor's map priority
};

// Every processor out of the map; 0 (the map is part of its root domain: nothing to
// allocate in this build).
[[nodiscard]] int cpupri_init(cpupri* cp);
void cpupri_cleanup(cpupri* cp);
// Files cpu under a run-queue priority: 0-99 real-time, 100 no real-time task,
// 140 idle, -1 (CPUPRI_INVALID) out of the map.
void cpupri_set(cpupri* cp, int cpu, int pri);
// 1 when some processor p may use runs less urgent work than p; the least urgent such
// processors into lowest_mask when one is given.
int cpupri_find(cpupri* cp, task_struct* p, cpumask* lowest_mask);

}  // namespace krevo

// Processor hot-plug: states that subsystems attach start-up and tear-down callbacks
// to, run as a processor comes online or goes away.
#pragma once
#include <krevo/types.h>

namespace krevo {

enum cpuhp_state : int {
  CPUHP_INVALID = -1,
  CPUHP_OFFLINE = 0,
  CPUHP_PRINTK_DEAD = 27,
  CPUHP_MM_VMSTAT_DEAD = 14,
  CPUHP_SOFTIRQ_DEAD = 15,
  CPUHP_RADIX_DEAD = 30,
  CPUHP_PAGE_ALLOC_DEAD = 31,
  CPUHP_SLAB_PREPARE = 45,
  CPUHP_WORKQUEUE_PREP = 38,
  CPUHP_RCUTREE_PREP = 47,
  CPUHP_AP_RCUTREE_DYING = 93,
  CPUHP_TIMERS_DEAD = 66,
  CPUHP_PERCPU_CNT_DEAD = 29,
  CPUHP_AP_WORKQUEUE_ONLINE = 151,
  CPUHP_AP_ONLINE_IDLE = 135,
  CPUHP_AP_RCUTREE_ONLINE = 152,
  CPUHP_AP_ONLINE_DYN = 153,
  CPUHP_AP_ONLINE_DYN_END = 183,
  CPUHP_ONLINE = 187,
};

[[nodiscard]] int __cpuhp_setup_state(cpuhp_state state, const char* name, bool invoke,
                                      int (*startup)(unsigned cpu), int (*teardown)(unsigned cpu),
                                      bool multi_instance);
[[nodiscard]] inline int cpuhp_setup_state(cpuhp_state state, const char* name,
                                           int (*startup)(unsigned), int (*teardown)(unsigned)) {
  return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
[[nodiscard]] inline int cpuhp_setup_state_nocalls(cpuhp_state state, const char* name,
                                                   int (*startup)(unsigned),
                                                   int (*teardown)(unsigned)) {
  return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
void __cpuhp_remove_state(cpuhp_state state, bool invoke);

// The read hold on processor hot-plug: no processor comes or goes while it is held.
void get_online_cpus();
void put_online_cpus();

// A dying processor reports, as its last act before it parks, that it has gone; the
// processor taking it down waits for that report (true), for at most `seconds`.
void cpu_report_death();
// The idle loop of a processor going offline reports, just before it stops.
void cpuhp_report_idle_dead();
[[nodiscard]] bool cpu_wait_death(unsigned cpu, int seconds);

// Runs the "starting" callbacks on a processor that is coming up (called on it).
void notify_cpu_starting(unsigned cpu);

// Brings a processor online / takes it away, running the states' callbacks.
[[nodiscard]] int cpu_up(unsigned cpu);
[[nodiscard]] int cpu_down(unsigned cpu);

}  // namespace krevo

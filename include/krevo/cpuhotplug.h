// Processor hot-plug states: callbacks run as a processor comes up through the states
// or goes down through them.
#pragma once

namespace krevo {

enum cpuhp_state : int {
  CPUHP_INVALID = -1,
  CPUHP_OFFLINE = 0,
  CPUHP_RADIX_DEAD = 30,
  CPUHP_AP_ONLINE_DYN = 153,  // ask for a free dynamic slot
  CPUHP_AP_ONLINE_DYN_END = 183,
  CPUHP_ONLINE = 187,
};

// Stores the callbacks of a state; with invoke set, runs the start-up callback at once
// for every processor already at or past it. Returns 0 (fixed state), the state number
// given out (dynamic request) or a negative error.
int __cpuhp_setup_state(cpuhp_state state, const char* name, bool invoke, int (*startup)(unsigned cpu),
                        int (*teardown)(unsigned cpu), bool multi_instance);

inline int cpuhp_setup_state_nocalls(cpuhp_state state, const char* name, int (*startup)(unsigned cpu),
                                     int (*teardown)(unsigned cpu)) {
  return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

}  // namespace krevo

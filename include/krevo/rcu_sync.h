// The RCU-sync gate: tells readers whether an updater is active (or was, within the last
// grace period), so that they use a fast path only while it is idle.
#pragma once
#include <krevo/rcupdate.h>
#include <krevo/wait.h>

namespace krevo {

enum rcu_sync_type : int { RCU_SYNC, RCU_SCHED_SYNC, RCU_BH_SYNC };

struct rcu_sync {
  int gp_state;  // GP_IDLE, GP_PENDING, GP_PASSED
  int gp_count;  // updaters inside (enter without exit)
  wait_queue_head gp_wait;  // its lock guards the record
  int cb_state;  // CB_IDLE, CB_PENDING, CB_REPLAY
  rcu_head cb_head;
  rcu_sync_type gp_type;
};

void rcu_sync_init(rcu_sync* rsp, rcu_sync_type type);
void rcu_sync_enter_start(rcu_sync* rsp);
void rcu_sync_enter(rcu_sync* rsp);
void rcu_sync_exit(rcu_sync* rsp);
void rcu_sync_dtor(rcu_sync* rsp);

// Readers may take their fast path: no updater within the last grace period.
inline bool rcu_sync_is_idle(rcu_sync* rsp) { return !READ_ONCE(rsp->gp_state); }

}  // namespace krevo

// The RCU-sync gate: tells readers whether an updater is active (or was, within the last
// grace period), so that they use a fast path only while it is idle.
// (Interim: the gate is never idle, so every reader takes its slow path, which is always
// correct; enter and exit only count updaters.)
#pragma once
#include <krevo/wait.h>

namespace krevo {

enum rcu_sync_type : int { RCU_SYNC, RCU_SCHED_SYNC, RCU_BH_SYNC };

struct rcu_sync {
  int gp_state;
  int gp_count;
  wait_queue_head gp_wait;
  rcu_sync_type gp_type;
};

void rcu_sync_init(rcu_sync* rsp, rcu_sync_type type);
void rcu_sync_enter_start(rcu_sync* rsp);
void rcu_sync_enter(rcu_sync* rsp);
void rcu_sync_exit(rcu_sync* rsp);
void rcu_sync_dtor(rcu_sync* rsp);
inline bool rcu_sync_is_idle(rcu_sync*) { return false; }

}  // namespace krevo

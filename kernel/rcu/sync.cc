// The RCU-sync gate (interim: never idle; updaters are only counted).
#include <krevo/kernel.h>
#include <krevo/rcu_sync.h>

namespace krevo {

namespace {
constexpr int GP_PASSED = 2;
}

void rcu_sync_init(rcu_sync* rsp, rcu_sync_type type) {
  rsp->gp_state = 0;
  rsp->gp_count = 0;
  init_waitqueue_head(&rsp->gp_wait);
  rsp->gp_type = type;
}

void rcu_sync_enter_start(rcu_sync* rsp) {
  rsp->gp_count++;
  rsp->gp_state = GP_PASSED;
}

void rcu_sync_enter(rcu_sync* rsp) {
  SpinLockIrq g(rsp->gp_wait.lock);
  rsp->gp_count++;
  rsp->gp_state = GP_PASSED;
}

void rcu_sync_exit(rcu_sync* rsp) {
  SpinLockIrq g(rsp->gp_wait.lock);
  WARN_ON_ONCE(rsp->gp_count <= 0);
  rsp->gp_count--;
}

void rcu_sync_dtor(rcu_sync* rsp) { WARN_ON_ONCE(READ_ONCE(rsp->gp_count) != 0); }

}  // namespace krevo

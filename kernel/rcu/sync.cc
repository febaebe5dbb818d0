// The RCU-sync gate. The first updater waits for a grace period of the gate's kind, after
// which every reader is on its slow path; one grace period after the last updater leaves
// (with none entering again meanwhile), the gate is idle again and readers go back to
// their fast path. The record's fields change under its wait-queue lock.
#include <krevo/kernel.h>
#include <krevo/rcu_sync.h>

namespace krevo {

namespace {

enum : int { GP_IDLE = 0, GP_PENDING = 1, GP_PASSED = 2 };
enum : int { CB_IDLE = 0, CB_PENDING = 1, CB_REPLAY = 2 };

struct gp_ops {
  void (*sync)();
  void (*call)(rcu_head*, rcu_callback_t);
  void (*wait)();
};

void sync_rcu() { synchronize_rcu(); }
void barrier_rcu() { rcu_barrier(); }

constexpr gp_ops kOps[] = {
    {sync_rcu, call_rcu_sched, barrier_rcu},
    {synchronize_sched, call_rcu_sched, rcu_barrier_sched},
    {synchronize_rcu_bh, call_rcu_bh, rcu_barrier_bh},
};
static_assert(sizeof kOps / sizeof kOps[0] == RCU_BH_SYNC + 1);

const gp_ops& ops_of(const rcu_sync* rsp) { return kOps[rsp->gp_type]; }

void rcu_sync_func(rcu_head* rhp) {
  rcu_sync* rsp = container_of(rhp, rcu_sync, cb_head);
  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  BUG_ON(rsp->gp_state != GP_PASSED);
  BUG_ON(rsp->cb_state == CB_IDLE);
  if (rsp->gp_count) {
    // An updater came back: the gate stays closed, and its exit queues the callback.
    rsp->cb_state = CB_IDLE;
  } else if (rsp->cb_state == CB_REPLAY) {
    // Someone left after this callback was queued: one more grace period.
    rsp->cb_state = CB_PENDING;
    ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
  } else {
    rsp->cb_state = CB_IDLE;
    rsp->gp_state = GP_IDLE;
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

}  // namespace

void rcu_sync_init(rcu_sync* rsp, rcu_sync_type type) {
  rsp->gp_state = GP_IDLE;
  rsp->gp_count = 0;
  init_waitqueue_head(&rsp->gp_wait);
  rsp->cb_state = CB_IDLE;
  rsp->cb_head = rcu_head{};
  rsp->gp_type = type;
}

void rcu_sync_enter_start(rcu_sync* rsp) {
  rsp->gp_count++;
  rsp->gp_state = GP_PASSED;
}

void rcu_sync_enter(rcu_sync* rsp) {
  bool need_wait, need_sync;
  {
    SpinLockIrq g(rsp->gp_wait.lock);
    need_wait = rsp->gp_count++;
    need_sync = rsp->gp_state == GP_IDLE;
    if (need_sync) rsp->gp_state = GP_PENDING;
  }
  BUG_ON(need_wait && need_sync);
  if (need_sync) {
    ops_of(rsp).sync();
    rsp->gp_state = GP_PASSED;
    wake_up_all(&rsp->gp_wait);
  } else if (need_wait) {
    wait_event(rsp->gp_wait, [rsp] { return READ_ONCE(rsp->gp_state) == GP_PASSED; });
  } else {
    // Count 0 with the gate not idle: a callback of an earlier exit is still pending,
    // the gate has passed already, and that callback will see the count and drop itself.
    BUG_ON(rsp->gp_state != GP_PASSED);
  }
}

void rcu_sync_exit(rcu_sync* rsp) {
  SpinLockIrq g(rsp->gp_wait.lock);
  if (!--rsp->gp_count) {
    if (rsp->cb_state == CB_IDLE) {
      rsp->cb_state = CB_PENDING;
      ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
    } else if (rsp->cb_state == CB_PENDING) {
      rsp->cb_state = CB_REPLAY;
    }
  }
}

void rcu_sync_dtor(rcu_sync* rsp) {
  BUG_ON(rsp->gp_count);
  int cb_state;
  {
    SpinLockIrq g(rsp->gp_wait.lock);
    if (rsp->cb_state == CB_REPLAY) rsp->cb_state = CB_PENDING;
    cb_state = rsp->cb_state;
  }
  if (cb_state != CB_IDLE) {
    ops_of(rsp).wait();
    BUG_ON(READ_ONCE(rsp->cb_state) != CB_IDLE);
  }
}

}  // namespace krevo

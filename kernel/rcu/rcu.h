// RCU's internal services shared by its files: grace-period sequence counters, waiting
// for a flavour's grace period, the start-up fallback used before the grace-period
// threads exist, and the steps the start-up and hot-plug code call.
#pragma once
#include <krevo/compiler.h>
#include <krevo/kernel.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/swait.h>

namespace krevo {

struct rcu_state;
struct notifier_block;

// Sequence counters: odd while an operation runs, incremented at its start and its end.
inline unsigned long rcu_seq_snap(unsigned long* sp) {
  smp_mb();
  return (READ_ONCE(*sp) + 3) & ~0x1ul;
}
inline bool rcu_seq_done(unsigned long* sp, unsigned long s) { return 0x7FFFFFFFul >= READ_ONCE(*sp) - s; }
inline void rcu_seq_start(unsigned long* sp) {
  WRITE_ONCE(*sp, *sp + 1);
  smp_mb();
  WARN_ON_ONCE(!(*sp & 0x1));
}
inline void rcu_seq_end(unsigned long* sp) {
  smp_mb();
  WRITE_ONCE(*sp, *sp + 1);
  WARN_ON_ONCE(*sp & 0x1);
}

// Waits for one grace period of the flavour whose queueing function is `call`.
using call_rcu_func_t = void (*)(rcu_head* head, rcu_callback_t func);
void wait_rcu_gp(call_rcu_func_t call);
void wakeme_after_rcu(rcu_head* head);
struct notifier_block;
int rcu_panic(notifier_block* nb, unsigned long event, void* data);

// Sleeps on q in state until cond() holds, at most j jiffies (or until a signal breaks an
// interruptible sleep).
template <typename Cond>
void swait_timeout(swait_queue_head& q, long state, unsigned long j, Cond cond) {
  swait_queue w;
  init_swait_queue(&w);
  long left = static_cast<long>(j);
  for (;;) {
    long r = prepare_to_swait_event(&q, &w, state);
    if (cond()) break;
    if (r) return;
    left = schedule_timeout(left);
    if (!left) break;
  }
  finish_swait(&q, &w);
}

// A voluntary scheduling point that is also a quiescent state.
inline void cond_resched_rcu_qs() {
  if (!cond_resched()) rcu_all_qs();
}

// Before the grace-period threads exist, callbacks wait on the flavour's orphan list,
// shared by every processor, and a wait or barrier is the start-up fallback: it waits
// until every other processor has been seen outside a read-side section and then runs
// what was queued. The threads' start adopts the waiting callbacks on the boot processor.
void rcu_boot_queue(rcu_state* rsp, rcu_head* head, bool lazy);
void rcu_boot_synchronize();
void rcu_boot_process_callbacks();
void rcu_boot_barrier();
void rcu_boot_adopt();
void rcu_boot_reset();
void rcu_adopt_orphan_cbs(rcu_state* rsp);

// Start-up steps.
int rcu_spawn_gp_kthread();
void rcu_stop_gp_kthreads();
int rcu_pm_notify(notifier_block* nb, unsigned long action, void* data);
constexpr unsigned long PM_HIBERNATION_PREPARE = 1, PM_POST_HIBERNATION = 2, PM_SUSPEND_PREPARE = 3,
                        PM_POST_SUSPEND = 4;
extern int rcu_expedited_nesting;

// An expedited grace period still waiting for a processor that comes online.
void rcu_online_exp_cpu(unsigned cpu);

}  // namespace krevo

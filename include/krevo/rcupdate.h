// Read-copy-update: readers walk shared data without locks while updaters replace it
// and free the old copy after a grace period, a span in which every processor has passed
// a quiescent state (a context switch, idle, user mode, a voluntary scheduling point).
// The kernel is not preemptible, so the read-side markers cost (almost) nothing; two
// flavours exist, "rcu_sched" (the general calls map onto it) and "rcu_bh".
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct rcu_head {
  rcu_head* next;
  void (*func)(rcu_head* head);
};
using rcu_callback_t = void (*)(rcu_head* head);

// Read-side markers. Each processor keeps its nesting count (as the box's debug builds
// keep it in the preemption count); only the start-up fallback below reads it.
void rcu_read_lock();
void rcu_read_unlock();
bool rcu_read_lock_held();
inline void rcu_read_lock_sched() { rcu_read_lock(); }
inline void rcu_read_unlock_sched() { rcu_read_unlock(); }
void rcu_read_lock_bh();
void rcu_read_unlock_bh();
// A read-side section for the rest of a scope.
class [[nodiscard]] RcuReadGuard {
 public:
  RcuReadGuard() { rcu_read_lock(); }
  RcuReadGuard(const RcuReadGuard&) = delete;
  RcuReadGuard& operator=(const RcuReadGuard&) = delete;
  ~RcuReadGuard() { rcu_read_unlock(); }
};

// Updaters.
void call_rcu_sched(rcu_head* head, rcu_callback_t func);
void call_rcu_bh(rcu_head* head, rcu_callback_t func);
inline void call_rcu(rcu_head* head, rcu_callback_t func) { call_rcu_sched(head, func); }
// Frees the object that holds head `offset` bytes in, after a grace period.
void kfree_call_rcu(rcu_head* head, rcu_callback_t offset);
#define kfree_rcu(ptr, member)                                                        \
  ::krevo::kfree_call_rcu(&(ptr)->member, reinterpret_cast<::krevo::rcu_callback_t>( \
                                              __builtin_offsetof(__typeof__(*(ptr)), member)))
void synchronize_sched();
void synchronize_rcu_bh();
inline void synchronize_rcu() { synchronize_sched(); }
void synchronize_sched_expedited();
inline void synchronize_rcu_expedited() { synchronize_sched_expedited(); }
void rcu_barrier_sched();
void rcu_barrier_bh();
inline void rcu_barrier() { rcu_barrier_sched(); }
unsigned long get_state_synchronize_sched();
inline unsigned long get_state_synchronize_rcu() { return get_state_synchronize_sched(); }
void cond_synchronize_sched(unsigned long oldstate);
inline void cond_synchronize_rcu(unsigned long oldstate) { cond_synchronize_sched(oldstate); }

// Grace-period counts.
unsigned long rcu_batches_started_sched();
unsigned long rcu_batches_completed_sched();
unsigned long rcu_batches_started_bh();
unsigned long rcu_batches_completed_bh();
unsigned long rcu_exp_batches_completed_sched();
inline unsigned long rcu_batches_started() { return rcu_batches_started_sched(); }
inline unsigned long rcu_batches_completed() { return rcu_batches_completed_sched(); }
inline unsigned long rcu_exp_batches_completed() { return rcu_exp_batches_completed_sched(); }
void rcu_sched_force_quiescent_state();
void rcu_bh_force_quiescent_state();
inline void rcu_force_quiescent_state() { rcu_sched_force_quiescent_state(); }

// What the rest of the kernel tells RCU.
void rcu_note_context_switch();
void rcu_all_qs();
void rcu_sched_qs();
void rcu_bh_qs();
void rcu_check_callbacks(int user);
void rcu_idle_enter();
void rcu_idle_exit();
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_irq_enter_irqson();
void rcu_irq_exit_irqson();
void rcu_nmi_enter();
void rcu_nmi_exit();
bool rcu_is_watching();
bool __rcu_is_watching();
int rcu_needs_cpu(u64 basemono, u64* nextevt);
void exit_rcu();

// Start-up and processor hot-plug.
void rcu_init();
void rcu_scheduler_starting();
int rcutree_prepare_cpu(unsigned cpu);
void rcu_cpu_starting(unsigned cpu);
int rcutree_online_cpu(unsigned cpu);
int rcutree_offline_cpu(unsigned cpu);
int rcutree_dying_cpu(unsigned cpu);
void rcu_report_dead(unsigned cpu);
int rcutree_dead_cpu(unsigned cpu);
extern int rcu_scheduler_active;        // 0 before the first switch, 1 boot task only, 2 run time
extern int rcu_scheduler_fully_active;  // the grace-period threads exist

// Common services.
bool rcu_gp_is_normal();
bool rcu_gp_is_expedited();
void rcu_expedite_gp();
void rcu_unexpedite_gp();
void rcu_end_inkernel_boot();
unsigned long rcu_jiffies_till_stall_check();
void rcu_cpu_stall_reset();
void show_rcu_gp_kthreads();
void rcu_sysrq_start();
void rcu_sysrq_end();
extern int rcu_expedited, rcu_normal, rcu_normal_after_boot;
extern int rcu_cpu_stall_timeout, rcu_cpu_stall_suppress, sysctl_panic_on_rcu_stall;

// Test hooks of an external torture module.
void rcutorture_get_gp_data(int test_type, int* flags, unsigned long* gpnum, unsigned long* completed);
void rcutorture_record_test_transition();
void rcutorture_record_progress(unsigned long vernum);

template <typename T>
__always_inline T* rcu_dereference(T* const& p) {
  return __atomic_load_n(&p, __ATOMIC_CONSUME);
}
template <typename T>
__always_inline T* rcu_dereference_protected(T* const& p, bool) { return p; }
template <typename T>
__always_inline T* rcu_access_pointer(T* const& p) { return READ_ONCE(p); }
template <typename T, typename V>
__always_inline void rcu_assign_pointer(T*& p, V v) {
  __atomic_store_n(&p, static_cast<T*>(v), __ATOMIC_RELEASE);
}
template <typename T>
__always_inline void RCU_INIT_POINTER(T*& p, T* v) { WRITE_ONCE(p, v); }

}  // namespace krevo

#define rcu_dereference_raw(p) ::krevo::rcu_dereference(p)
#define rcu_dereference_check(p, c) ::krevo::rcu_dereference(p)

// Read-copy-update (interim): readers mark their sections per processor; a grace period
// waits until every other processor has been seen outside a read section.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct rcu_head {
  rcu_head* next;
  void (*func)(rcu_head* head);
};

void rcu_read_lock();
void rcu_read_unlock();
bool rcu_read_lock_held();
void synchronize_rcu();
// Queues func to run after a grace period; it runs at the latest in rcu_barrier.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
void rcu_barrier();
// Runs the callbacks whose grace period has passed (called at quiet points).
void rcu_process_callbacks();

inline void rcu_read_lock_bh() { rcu_read_lock(); }
inline void rcu_read_unlock_bh() { rcu_read_unlock(); }
inline void rcu_read_lock_sched() { rcu_read_lock(); }
inline void rcu_read_unlock_sched() { rcu_read_unlock(); }
inline void synchronize_rcu_bh() { synchronize_rcu(); }
inline void synchronize_sched() { synchronize_rcu(); }
inline void call_rcu_sched(rcu_head* h, void (*f)(rcu_head*)) { call_rcu(h, f); }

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

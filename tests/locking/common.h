// Shared helpers of the lock and wait tests: signals made pending on a task, and the
// publishing of each processor's test task.
#pragma once
#include <krevo/atomic.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace locking_test {

inline void set_signal_pending(krevo::task_struct* t) {
  __atomic_fetch_or(&krevo::task_thread_info(t)->flags, 1u << krevo::TIF_SIGPENDING, __ATOMIC_SEQ_CST);
}
// A kill signal: the task's own set gets signal 9 and the pending flag is raised.
inline void set_kill_pending(krevo::task_struct* t) {
  __atomic_fetch_or(&t->pending.signal.sig[0], 1ul << (krevo::SIGKILL - 1), __ATOMIC_SEQ_CST);
  set_signal_pending(t);
}
inline void clear_signals(krevo::task_struct* t) {
  __atomic_store_n(&t->pending.signal.sig[0], 0ul, __ATOMIC_SEQ_CST);
  __atomic_fetch_and(&krevo::task_thread_info(t)->flags, ~(1u << krevo::TIF_SIGPENDING), __ATOMIC_SEQ_CST);
}

// Spins (a poll point each round) until pred() holds.
template <typename Pred>
void spin_until(Pred pred) {
  while (!pred()) krevo::cpu_relax();
}

}  // namespace locking_test

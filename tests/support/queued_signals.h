// The signals queued for a task, as the signal core holds them: call from kernel context
// (exception gates too: the interrupt state is left alone).
#pragma once
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace krevo_test {

// The entries of the task's own queue, and the information of the newest one (signal 0
// when the queue is empty).
inline unsigned queued_count(krevo::task_struct* t) {
  krevo::SpinLockGuard g(t->sighand->siglock);
  unsigned n = 0;
  krevo::sigqueue* q;
  list_for_each_entry(q, &t->pending.list, list) n++;
  return n;
}
inline krevo::siginfo last_queued(krevo::task_struct* t) {
  krevo::SpinLockGuard g(t->sighand->siglock);
  if (krevo::list_empty(&t->pending.list)) return krevo::siginfo{};
  return list_entry(t->pending.list.prev, krevo::sigqueue, list)->info;
}

}  // namespace krevo_test

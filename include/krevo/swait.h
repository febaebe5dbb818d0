// Simple wait queues: a bare list of sleeping tasks under a spin lock taken with
// interrupts off, woken one task at a time (the most recent waiter first).
#pragma once
#include <krevo/list.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

struct swait_queue_head {
  spinlock_t lock;
  list_head task_list;
};

struct swait_queue {
  task_struct* task;
  list_head task_list;  // points to itself while not queued
};

void __init_swait_queue_head(swait_queue_head* q, const char* name, lock_class_key* key);
inline void init_swait_queue_head(swait_queue_head* q) { __init_swait_queue_head(q, nullptr, nullptr); }
inline void init_swait_queue(swait_queue* w) {
  w->task = current;
  INIT_LIST_HEAD(&w->task_list);
}
inline bool swait_active(swait_queue_head* q) { return !list_empty(&q->task_list); }

void __prepare_to_swait(swait_queue_head* q, swait_queue* wait);
void prepare_to_swait(swait_queue_head* q, swait_queue* wait, long state);
// 0 with the waiter queued and the state set, or -512 with it off the queue when a signal
// breaks a sleep in state.
long prepare_to_swait_event(swait_queue_head* q, swait_queue* wait, long state);
void __finish_swait(swait_queue_head* q, swait_queue* wait);
void finish_swait(swait_queue_head* q, swait_queue* wait);

void swake_up_locked(swait_queue_head* q);
void swake_up(swait_queue_head* q);
// Wakes every waiter queued before the call; interrupts must be on.
void swake_up_all(swait_queue_head* q);

// Sleeps in state until cond() holds; 0, or -512 when a signal breaks the sleep.
template <typename Cond>
long __swait_event(swait_queue_head& q, long state, Cond cond) {
  swait_queue w;
  init_swait_queue(&w);
  for (;;) {
    long r = prepare_to_swait_event(&q, &w, state);
    if (cond()) break;
    if (r) return r;
    schedule();
  }
  finish_swait(&q, &w);
  return 0;
}

template <typename Cond>
void swait_event(swait_queue_head& q, Cond cond) {
  if (cond()) return;
  (void)__swait_event(q, TASK_UNINTERRUPTIBLE, cond);
}

template <typename Cond>
[[nodiscard]] int swait_event_interruptible(swait_queue_head& q, Cond cond) {
  if (cond()) return 0;
  return static_cast<int>(__swait_event(q, TASK_INTERRUPTIBLE, cond));
}

}  // namespace krevo

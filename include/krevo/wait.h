// Wait queues: tasks sleep on a queue until a waker lets them go on.
#pragma once
#include <krevo/list.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>

namespace krevo {

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

struct wait_queue_entry {
  unsigned flags;
  void* private_;
  wait_queue_func_t func;
  list_head entry;
};

struct wait_queue_head {
  spinlock_t lock;
  list_head head;
};
using wait_queue_head_t = wait_queue_head;

struct lock_class_key {};

void __init_waitqueue_head(wait_queue_head* wq_head, const char* name, lock_class_key* key);
inline void init_waitqueue_head(wait_queue_head* wq_head) { __init_waitqueue_head(wq_head, nullptr, nullptr); }

int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
void init_wait_entry(wait_queue_entry* wq_entry, int flags);

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
void prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key);
inline void wake_up(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_all(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }

inline bool waitqueue_active(wait_queue_head* q) { return !list_empty(&q->head); }

// Sleeps uninterruptibly until cond() is true.
template <typename Cond>
void wait_event(wait_queue_head& wq, Cond cond) {
  if (cond()) return;
  wait_queue_entry w;
  init_wait_entry(&w, 0);
  for (;;) {
    prepare_to_wait_event(&wq, &w, TASK_UNINTERRUPTIBLE);
    if (cond()) break;
    schedule();
  }
  finish_wait(&wq, &w);
}

}  // namespace krevo

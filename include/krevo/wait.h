// Wait queues: a list of entries under a spin lock. A sleeper links an entry for itself,
// sets its task state and calls the scheduler; a waker walks the list and calls each
// entry's wake function. Non-exclusive entries sit at the head and are all woken;
// exclusive ones sit at the tail and count against the waker's limit.
//
// Bit waits: a task waits for a bit of any word to clear (or takes it as a lock bit), or
// for an atomic counter to reach zero, on one of 256 shared hashed heads.
#pragma once
#include <krevo/atomic.h>
#include <krevo/bitops.h>
#include <krevo/list.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/wait_types.h>

namespace krevo {

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01, WQ_FLAG_WOKEN = 0x02;
// The synchronous wake-up hint.
constexpr int WF_SYNC = 0x01;

struct wait_queue_entry {
  unsigned flags;
  void* private_;  // the waiting task
  wait_queue_func_t func;
  list_head entry;  // points to itself while not queued
};

#define DECLARE_WAIT_QUEUE_HEAD(name) ::krevo::wait_queue_head name

struct lock_class_key {};

void __init_waitqueue_head(wait_queue_head* wq_head, const char* name, lock_class_key* key);
inline void init_waitqueue_head(wait_queue_head* wq_head) { __init_waitqueue_head(wq_head, nullptr, nullptr); }

int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int woken_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
void init_wait_entry(wait_queue_entry* wq_entry, int flags);

// An entry for the current task with the default wake function, not queued.
inline void init_waitqueue_entry(wait_queue_entry* wq_entry, task_struct* p) {
  wq_entry->flags = 0;
  wq_entry->private_ = p;
  wq_entry->func = default_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
void add_wait_queue_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
void remove_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
// Links under a lock the caller holds.
inline void __add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  list_add(&wq_entry->entry, &wq_head->head);
}
inline void __add_wait_queue_entry_tail(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  list_add_tail(&wq_entry->entry, &wq_head->head);
}
inline void __remove_wait_queue(wait_queue_head*, wait_queue_entry* wq_entry) {
  list_del(&wq_entry->entry);
}

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
void prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
// 0 with the entry queued and the state set, or -512 (the entry unqueued) when a signal
// breaks a sleep in state.
long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state);
void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
// Sleeps until a woken_wake_function wake-up (one that came before the call included)
// or the timeout; the timeout left.
long wait_woken(wait_queue_entry* wq_entry, unsigned mode, long timeout);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key);
void __wake_up_common(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, int wake_flags,
                      void* key);
void __wake_up_locked(wait_queue_head* wq_head, unsigned mode, int nr);
void __wake_up_locked_key(wait_queue_head* wq_head, unsigned mode, void* key);
void __wake_up_sync_key(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync(wait_queue_head* wq_head, unsigned mode, int nr_exclusive);

inline void wake_up(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(wait_queue_head* q, int nr) { __wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(wait_queue_head* q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(wait_queue_head* q) {
  __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr);
}
inline void wake_up_locked(wait_queue_head* q) { __wake_up_locked(q, TASK_NORMAL, 1); }
inline void wake_up_all_locked(wait_queue_head* q) { __wake_up_locked(q, TASK_NORMAL, 0); }

inline bool waitqueue_active(wait_queue_head* q) { return !list_empty(&q->head); }

// The event-wait loop: sleeps in state until cond() holds; 0, or -512 when a signal
// breaks the sleep (the entry is then already off the queue, and finish_wait is not
// called). sleep() sleeps once.
template <typename Cond, typename Sleep>
long __wait_event_loop(wait_queue_head& wq, long state, bool exclusive, Cond cond, Sleep sleep) {
  wait_queue_entry w;
  init_wait_entry(&w, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
  for (;;) {
    long r = prepare_to_wait_event(&wq, &w, state);
    if (cond()) break;
    if (r) return r;
    sleep();
  }
  finish_wait(&wq, &w);
  return 0;
}

// Sleeps uninterruptibly until cond() is true.
template <typename Cond>
void wait_event(wait_queue_head& wq, Cond cond) {
  if (cond()) return;
  (void)__wait_event_loop(wq, TASK_UNINTERRUPTIBLE, false, cond, [] { schedule(); });
}

// Sleeps interruptibly until cond() is true; 0, or -512 on a signal.
template <typename Cond>
[[nodiscard]] int wait_event_interruptible(wait_queue_head& wq, Cond cond) {
  if (cond()) return 0;
  return static_cast<int>(__wait_event_loop(wq, TASK_INTERRUPTIBLE, false, cond, [] { schedule(); }));
}

// Sleeps killably until cond() is true; 0, or -512 on a kill signal.
template <typename Cond>
[[nodiscard]] int wait_event_killable(wait_queue_head& wq, Cond cond) {
  if (cond()) return 0;
  return static_cast<int>(__wait_event_loop(wq, TASK_KILLABLE, false, cond, [] { schedule(); }));
}

// Sleeps interruptibly until cond() is true, called and returning with the queue's own
// lock held and interrupts off (the lock is dropped only around the sleep); 0, or -512
// on a signal.
template <typename Cond>
[[nodiscard]] int wait_event_interruptible_locked_irq(wait_queue_head& wq, Cond cond) {
  if (cond()) return 0;
  wait_queue_entry w;
  init_waitqueue_entry(&w, current);
  __add_wait_queue(&wq, &w);
  int res = 0;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (cond()) break;
    if (signal_pending(current)) {
      res = -512;
      break;
    }
    spin_unlock_irq(&wq.lock);
    schedule();
    spin_lock_irq(&wq.lock);
  }
  __remove_wait_queue(&wq, &w);
  __set_current_state(TASK_RUNNING);
  return res;
}

// Sleeps uninterruptibly until cond() is true or timeout jiffies have passed; 0 when the
// time ran out with cond() false, else the jiffies left (at least 1).
template <typename Cond>
long wait_event_timeout(wait_queue_head& wq, Cond cond, long timeout) {
  long left = timeout;
  auto done = [&] {
    bool c = cond();
    if (c && !left) left = 1;
    return c || !left;
  };
  if (done()) return left;
  (void)__wait_event_loop(wq, TASK_UNINTERRUPTIBLE, false, done, [&] { left = schedule_timeout(left); });
  return left;
}

// Bit waits.
struct wait_bit_key {
  void* flags;  // the word that holds the bit, or the atomic counter
  int bit_nr;   // -1 for a counter wait
  unsigned long timeout;
};

struct wait_bit_queue {
  wait_bit_key key;
  wait_queue_entry wait;
};

constexpr int WAIT_ATOMIC_T_BIT_NR = -1;

using wait_bit_action_f = int (*)(wait_bit_key* key, int mode);

wait_queue_head* bit_waitqueue(void* word, int bit);
// A bit-wait entry of the current task for bit of word, woken by wake_up_bit, for callers
// that prepare to wait themselves (to drop their locks before they sleep).
void init_wait_bit_queue(wait_bit_queue* w, void* word, int bit);
int wake_bit_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int wake_atomic_t_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
void __wake_up_bit(wait_queue_head* wq_head, void* word, int bit);
void wake_up_bit(void* word, int bit);
void wake_up_atomic_t(atomic_t* counter);

int __wait_on_bit(wait_queue_head* wq_head, wait_bit_queue* wbq_entry, wait_bit_action_f action,
                  unsigned mode);
int __wait_on_bit_lock(wait_queue_head* wq_head, wait_bit_queue* wbq_entry, wait_bit_action_f action,
                       unsigned mode);
int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t* counter, int (*action)(atomic_t*), unsigned mode);

int bit_wait(wait_bit_key* key, int mode);
int bit_wait_io(wait_bit_key* key, int mode);
int bit_wait_timeout(wait_bit_key* key, int mode);
int bit_wait_io_timeout(wait_bit_key* key, int mode);
// The counter-wait action: sleeps; always 0.
int atomic_t_wait(atomic_t* counter);

inline bool word_bit_set(const void* word, int bit) {
  return test_bit(static_cast<unsigned>(bit), static_cast<const unsigned long*>(word));
}

// The front ends: wait only when the bit is set; 0, or the action's error.
[[nodiscard]] inline int wait_on_bit(unsigned long* word, int bit, unsigned mode) {
  if (!word_bit_set(word, bit)) return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
[[nodiscard]] inline int wait_on_bit_io(unsigned long* word, int bit, unsigned mode) {
  if (!word_bit_set(word, bit)) return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
[[nodiscard]] inline int wait_on_bit_timeout(unsigned long* word, int bit, unsigned mode,
                                             unsigned long timeout) {
  if (!word_bit_set(word, bit)) return 0;
  return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
[[nodiscard]] inline int wait_on_bit_lock(unsigned long* word, int bit, unsigned mode) {
  if (!test_and_set_bit(static_cast<unsigned>(bit), word)) return 0;
  return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
[[nodiscard]] inline int wait_on_atomic_t(atomic_t* counter, int (*action)(atomic_t*), unsigned mode) {
  if (atomic_read(counter) == 0) return 0;
  return out_of_line_wait_on_atomic_t(counter, action, mode);
}

}  // namespace krevo

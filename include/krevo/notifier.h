// Notifier chains: callbacks run in priority order when an event is announced. Four kinds
// of head differ only in how the list is protected, and so in where they may be called:
// atomic chains from any context (walked under RCU), blocking chains from process context
// (walked under a read-write semaphore), raw chains wherever their caller serialises them,
// SRCU chains from process context with sleeping readers (walked in an SRCU section).
#pragma once
#include <krevo/mutex.h>
#include <krevo/rwsem.h>
#include <krevo/rwsem_types.h>
#include <krevo/spinlock.h>
#include <krevo/srcu.h>
#include <krevo/types.h>

namespace krevo {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
  notifier_fn_t notifier_call;
  notifier_block* next;
  int priority;
};

// Heads start empty and unlocked as they are defined.
struct atomic_notifier_head {
  spinlock_t lock;
  notifier_block* head = nullptr;
};

struct blocking_notifier_head {
  rw_semaphore rwsem;
  notifier_block* head = nullptr;
};

struct raw_notifier_head {
  notifier_block* head = nullptr;
};

struct srcu_notifier_head {
  mutex mtx;
  srcu_struct srcu;
  notifier_block* head = nullptr;
};

inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_head* nh) {
  spin_lock_init(&nh->lock);
  nh->head = nullptr;
}
inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_head* nh) {
  init_rwsem(&nh->rwsem);
  nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_head* nh) { nh->head = nullptr; }
// The system stops when the head's SRCU state cannot be set up.
void srcu_init_notifier_head(srcu_notifier_head* nh);

constexpr int NOTIFY_DONE = 0x0000, NOTIFY_OK = 0x0001, NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// Registration adds nb before the first block of lower priority (equal priorities run in
// registration order) and returns 0; unregistration returns 0, or -ENOENT when nb is not
// on the chain. An atomic unregistration returns after a grace period, so the caller may
// free the block.
int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* nb);
// Adds nb only when it is not on the chain already.
int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* nb);

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
// Returns after an SRCU grace period (unless the system is still booting).
int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* nb);

// Calls the blocks in turn until one returns a value with NOTIFY_STOP_MASK, or nr_to_call
// of them were called (-1: no limit); *nr_calls (when given) counts the calls made.
// Returns the last value (NOTIFY_DONE for an empty chain).
int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls);
int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls);
int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v,
                              int nr_to_call, int* nr_calls);
int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v,
                               int nr_to_call, int* nr_calls);
inline int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
inline int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}
inline int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}
inline int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

}  // namespace krevo

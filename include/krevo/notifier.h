// Notifier chains: callbacks run in priority order when an event is announced (interim:
// chains whose callers keep registration and calls apart themselves).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
  notifier_fn_t notifier_call;
  notifier_block* next;
  int priority;
};

struct raw_notifier_head {
  notifier_block* head;
};

constexpr int NOTIFY_DONE = 0x0000, NOTIFY_OK = 0x0001, NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// Adds nb before the first block of lower priority.
int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
// Calls each block in turn until one returns a value with NOTIFY_STOP_MASK; returns the
// last value (NOTIFY_DONE for an empty chain).
int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v);

}  // namespace krevo

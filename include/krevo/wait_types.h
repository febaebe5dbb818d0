// The wait-queue head record, apart from its calls (krevo/wait.h), so that records the
// task header defines can hold one.
#pragma once
#include <krevo/list.h>
#include <krevo/spinlock.h>

namespace krevo {

// Ready as defined: the empty list points to itself.
struct wait_queue_head {
  spinlock_t lock;
  list_head head{&head, &head};
};
using wait_queue_head_t = wait_queue_head;

}  // namespace krevo

// The read-write semaphore record, apart from its calls (krevo/rwsem.h), so that records
// the task header defines can hold one.
#pragma once
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct rw_semaphore {
  s32 count = 0;  // the activity
  spinlock_t wait_lock;
  list_head wait_list{&wait_list, &wait_list};
};

}  // namespace krevo

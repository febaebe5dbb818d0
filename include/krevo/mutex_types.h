// The mutex record alone, for records that embed one (krevo/mutex.h has the calls).
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>

namespace krevo {

struct mutex {
  Atomic<unsigned long> owner{0};
  spinlock_t wait_lock;
  list_head wait_list{&wait_list, &wait_list};  // mutex_waiter records, first in first out
};

}  // namespace krevo

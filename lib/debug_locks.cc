// The one-way lock-debugging switch: the atomic exchange lets exactly one report win.
#include <krevo/debug_locks.h>
#include <krevo/printk.h>

namespace krevo {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
  if (__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) && !debug_locks_silent) {
    console_verbose();
    return 1;
  }
  return 0;
}

}  // namespace krevo

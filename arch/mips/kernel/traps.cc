// Stack traces (interim: the trap handlers' full stack and call-trace dump replaces this;
// the definition is weak so that theirs takes over).
#include <krevo/dump_stack.h>
#include <krevo/printk.h>

namespace krevo {

// Prints the call trace header and the caller's return address.
__attribute__((weak, noinline)) void show_stack(task_struct*, unsigned long*) {
  void* ra = __builtin_return_address(0);
  printk("Call Trace:\n[<%p>] %pS\n", ra, ra);
}

}  // namespace krevo

// Virtual-coherency exception counts (interim: the counters; no handler counts them yet).
#include "asm/traps.h"

namespace krevo {

unsigned long vced_count, vcei_count;

}  // namespace krevo

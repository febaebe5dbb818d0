// Fatal errors and warnings (interim).
#include <krevo/dump_stack.h>
#include <krevo/kernel.h>
#include "asm/irqflags.h"

namespace krevo {

int system_state = SYSTEM_BOOTING;
int panic_timeout;

void panic(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  local_irq_disable();
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  machine_stop_status(1);
}

void __bug(const char* file, int line) {
  printk(KERN_EMERG "Kernel bug detected at %s:%d\n", file, line);
  panic("Fatal exception");
}

void __warn(const char* file, int line, const char* fmt, ...) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
  if (fmt) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_WARNING "%s", buf);
  }
  printk(KERN_WARNING "---[ end trace ]---\n");
}

}  // namespace krevo

namespace krevo {

unsigned long tainted_mask;

void add_taint(unsigned flag, bool) { __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_RELAXED); }

// Interim: the taint text lists no flags yet.
const char* print_tainted() { return "Not tainted"; }

}  // namespace krevo

namespace krevo {

// Interim: oops reports are bracketed but nothing watches the brackets yet; taints are
// recorded in the mask only.
int panic_on_oops;

void oops_enter() {}
void oops_exit() {}

}  // namespace krevo

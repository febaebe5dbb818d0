// Rate limiting. The state's lock is only ever tried, so the limiter can be called from
// any context; a busy limiter refuses.
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/ratelimit.h>

namespace krevo {

int ___ratelimit(ratelimit_state* rs, const char* func) {
  if (!rs->interval) return 1;
  unsigned long flags;
  local_irq_save(flags);
  if (!spin_trylock(&rs->lock)) {
    local_irq_restore(flags);
    return 0;
  }
  unsigned long now = jiffies;
  if (!rs->begin) rs->begin = now;
  if (time_after(now, rs->begin + static_cast<unsigned long>(rs->interval))) {
    if (rs->missed && !(rs->flags & RL_REPORT_ON_RELEASE)) {
      printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
      rs->missed = 0;
    }
    rs->begin = now;
    rs->printed = 0;
  }
  int ret;
  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }
  spin_unlock(&rs->lock);
  local_irq_restore(flags);
  return ret;
}

}  // namespace krevo

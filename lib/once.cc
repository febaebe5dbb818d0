// Once-only execution. The site's function runs under once_lock; afterwards a work item
// disables the site's static key, so that the fast path skips the site for good. When
// that work item cannot be allocated, the site stays on its slow path, which is still
// correct because its done flag is set.
#include <krevo/kernel.h>
#include <krevo/once.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/workqueue.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

struct once_work {
  work_struct work;
  static_key* key;
};

DEFINE_SPINLOCK(once_lock);

void once_deferred(work_struct* w) {
  once_work* work = container_of(w, once_work, work);
  BUG_ON(!static_key_enabled(work->key));
  static_key_slow_dec(work->key);
  kfree(work);
}

void once_disable_jump(static_key* key) {
  auto* w = static_cast<once_work*>(kmalloc(sizeof(once_work), GFP_ATOMIC));
  if (!w) return;
  INIT_WORK(&w->work, once_deferred);
  w->key = key;
  queue_work_on(WORK_CPU_UNBOUND, system_wq, &w->work);
}

}  // namespace

bool __do_once_start(bool* done, unsigned long* flags) {
  spin_lock_irqsave(&once_lock, *flags);
  if (*done) {
    spin_unlock_irqrestore(&once_lock, *flags);
    return false;
  }
  // Returns with the lock held and interrupts off; __do_once_done releases it.
  return true;
}

void __do_once_done(bool* done, static_key* once_key, unsigned long* flags) {
  *done = true;
  spin_unlock_irqrestore(&once_lock, *flags);
  once_disable_jump(once_key);
}

}  // namespace krevo

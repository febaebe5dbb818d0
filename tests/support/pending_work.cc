#include "pending_work.h"

#include "host_errno_off.h"
#include "../../kernel/workqueue_internal.h"
#include "asm/irqflags.h"

namespace krevo_test {

unsigned run_pending_work() {
  using namespace krevo;
  unsigned ran = 0;
  for (bool more = true; more;) {
    more = false;
    for_each_pool([&](worker_pool* pool) {
      // A worker of the pool that never counts as running, on this task's stack.
      worker self;
      self.pool = pool;
      self.task = current;
      self.flags = WORKER_PREP;
      spin_lock_irq(&pool->lock);
      while (!list_empty(&pool->worklist)) {
        auto* work = list_first_entry(&pool->worklist, work_struct, entry);
        if (work->data.load(mo::relaxed) & WORK_STRUCT_LINKED)
          move_linked_works(work, &self.scheduled, nullptr);
        else
          process_one_work(&self, work);
        process_scheduled_works(&self);
        ran++;
        more = true;
      }
      spin_unlock_irq(&pool->lock);
    });
  }
  return ran;
}

void wait_for_work(krevo::work_struct* work) {
  while (krevo::work_busy(work)) krevo::cpu_relax();
}

}  // namespace krevo_test

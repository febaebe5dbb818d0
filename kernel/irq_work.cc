// Work queued from any context (interim: every item waits on its processor's list until
// that processor's tick runs irq_work_tick; there are no self-interrupts).
#include <krevo/irq_work.h>
#include <krevo/kernel.h>
#include <krevo/smp.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

DEFINE_PER_CPU(llist_head, irq_work_list);

}  // namespace

bool irq_work_queue(irq_work* work) {
  if (__atomic_fetch_or(&work->flags, IRQ_WORK_PENDING, __ATOMIC_SEQ_CST) & IRQ_WORK_PENDING)
    return false;
  unsigned long irqflags;
  local_irq_save(irqflags);
  (void)llist_add(&work->llnode, this_cpu_ptr(irq_work_list));
  local_irq_restore(irqflags);
  return true;
}

bool irq_work_queue_on(irq_work* work, int cpu) {
  if (__atomic_fetch_or(&work->flags, IRQ_WORK_PENDING, __ATOMIC_SEQ_CST) & IRQ_WORK_PENDING)
    return false;
  (void)llist_add(&work->llnode, &per_cpu(irq_work_list, static_cast<unsigned>(cpu)));
  return true;
}

void irq_work_tick() {
  unsigned long irqflags;
  local_irq_save(irqflags);
  // Queued newest first: run them in the order they came.
  llist_node* n = llist_reverse_order(llist_del_all(this_cpu_ptr(irq_work_list)));
  while (n) {
    irq_work* w = container_of(n, irq_work, llnode);
    n = n->next;
    // Pending is cleared first, so the item may queue itself again while it runs.
    __atomic_fetch_or(&w->flags, IRQ_WORK_BUSY, __ATOMIC_SEQ_CST);
    __atomic_fetch_and(&w->flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST);
    w->func(w);
    __atomic_fetch_and(&w->flags, ~IRQ_WORK_BUSY, __ATOMIC_SEQ_CST);
  }
  local_irq_restore(irqflags);
}

}  // namespace krevo

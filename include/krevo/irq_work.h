// Work queued from any context (interrupts off, scheduler locks held) to run a little
// later on the processor that queued it.
#pragma once
#include <krevo/llist.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned long IRQ_WORK_PENDING = 1;  // queued, not run yet
constexpr unsigned long IRQ_WORK_BUSY = 2;     // running
constexpr unsigned long IRQ_WORK_LAZY = 4;     // may wait for the next tick

struct irq_work {
  unsigned long flags;
  llist_node llnode;
  void (*func)(irq_work* work);
};

inline void init_irq_work(irq_work* work, void (*func)(irq_work*)) {
  work->flags = 0;
  work->llnode.next = nullptr;
  work->func = func;
}

// Queues the item on this processor; false when it is already queued.
bool irq_work_queue(irq_work* work);
// Queues the item on processor cpu's list; false when it is already queued.
bool irq_work_queue_on(irq_work* work, int cpu);
// The tick's part: runs the items queued on this processor.
void irq_work_tick();

}  // namespace krevo

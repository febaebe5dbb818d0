// Interrupt actions (interim: a chain of actions per interrupt number, run in order by
// generic_handle_irq; no flow handlers, chips or threads).
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/lock_guard.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {

struct irq_chain {
  irqaction* action;
};
irq_chain irq_chains[NR_IRQS];
DEFINE_SPINLOCK(irq_chains_lock);

constexpr unsigned long kAllocatedAction = 1ul << 31;  // the action came from kzalloc

}  // namespace

int setup_irq(unsigned irq, irqaction* act) {
  if (irq >= NR_IRQS || !act || !act->handler) return -EINVAL;
  SpinLockIrqSave g(irq_chains_lock);
  irqaction** p = &irq_chains[irq].action;
  if (*p && !((*p)->flags & act->flags & IRQF_SHARED)) return -EBUSY;
  while (*p) p = &(*p)->next;
  act->irq = irq;
  act->next = nullptr;
  *p = act;
  return 0;
}

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev) {
  if (irq >= NR_IRQS || !handler) return -EINVAL;
  auto* act = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!act) return -ENOMEM;
  *act = {handler, dev, nullptr, thread_fn, irq, flags | kAllocatedAction, name};
  int ret = setup_irq(irq, act);
  if (ret) kfree(act);
  return ret;
}

void free_irq(unsigned irq, void* dev) {
  if (irq >= NR_IRQS) return;
  irqaction* gone = nullptr;
  {
    SpinLockIrqSave g(irq_chains_lock);
    for (irqaction** p = &irq_chains[irq].action; *p; p = &(*p)->next)
      if ((*p)->dev_id == dev) {
        gone = *p;
        *p = gone->next;
        break;
      }
  }
  if (gone && (gone->flags & kAllocatedAction)) kfree(gone);
}

int generic_handle_irq(unsigned irq) {
  if (irq >= NR_IRQS) return -EINVAL;
  irqaction* act = __atomic_load_n(&irq_chains[irq].action, __ATOMIC_ACQUIRE);
  if (!act) return -EINVAL;
  for (; act; act = act->next) act->handler(static_cast<int>(irq), act->dev_id);
  return 0;
}

}  // namespace krevo

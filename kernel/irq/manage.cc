// Interrupt affinity notifiers (interim: the notifier slot of each interrupt
// descriptor; nothing changes affinities yet).
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {

struct irq_desc_notify {
  spinlock_t lock;
  irq_affinity_notify* affinity_notify;
};
irq_desc_notify irq_descs[NR_IRQS];

void irq_affinity_notify_work(work_struct* work) {
  irq_affinity_notify* notify = container_of(work, irq_affinity_notify, work);
  kref_put(&notify->kref, notify->release);
}

}  // namespace

int irq_set_affinity_notifier(unsigned irq, irq_affinity_notify* notify) {
  if (irq >= NR_IRQS) return -EINVAL;
  irq_desc_notify* desc = &irq_descs[irq];
  if (notify) {
    notify->irq = irq;
    kref_init(&notify->kref);
    INIT_WORK(&notify->work, irq_affinity_notify_work);
  }
  irq_affinity_notify* old;
  {
    SpinLockIrqSave g(desc->lock);
    old = desc->affinity_notify;
    desc->affinity_notify = notify;
  }
  if (old) kref_put(&old->kref, old->release);
  return 0;
}

}  // namespace krevo

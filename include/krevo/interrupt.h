// Interrupt affinity notification: a driver learns when an interrupt's processor mask
// changes.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/kref.h>
#include <krevo/workqueue.h>

namespace krevo {

constexpr unsigned NR_IRQS = 160;

struct irq_affinity_notify {
  unsigned irq;
  struct kref kref;
  work_struct work;
  void (*notify)(irq_affinity_notify* notify, const cpumask_t* mask);
  void (*release)(struct kref* ref);
};

// Installs notify for irq (null removes the one there), dropping the reference on the
// one it replaces; 0, or -EINVAL for an interrupt without a descriptor.
[[nodiscard]] int irq_set_affinity_notifier(unsigned irq, irq_affinity_notify* notify);

}  // namespace krevo

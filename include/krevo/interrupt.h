// Interrupt handlers and their registration, and interrupt affinity notification.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/kref.h>
#include <krevo/workqueue.h>

namespace krevo {

constexpr unsigned NR_IRQS = 160;

// What a handler says about an occurrence.
enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

// Request flags.
constexpr unsigned long IRQF_SHARED = 0x00000080, IRQF_PERCPU = 0x00000400,
                        IRQF_NOBALANCING = 0x00000800, IRQF_ONESHOT = 0x00002000,
                        IRQF_NO_SUSPEND = 0x00004000, IRQF_NO_THREAD = 0x00010000,
                        IRQF_TIMER = 0x00000200 | IRQF_NO_SUSPEND | IRQF_NO_THREAD;

// One handler installed on an interrupt (a chain when the interrupt is shared).
struct irqaction {
  irq_handler_t handler;
  void* dev_id;
  irqaction* next;
  irq_handler_t thread_fn;
  unsigned irq;
  unsigned long flags;
  const char* name;
};

// Installs handler on irq; thread_fn must be null (no interrupt threads run here).
// 0, -EINVAL (no such interrupt, no handler, shared without a cookie), -ENOSYS (no
// controller on the interrupt), -EBUSY (taken and not shareable by both), -ENOMEM.
[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char* name, void* dev_id);
[[nodiscard]] inline int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags,
                                     const char* name, void* dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
// Installs a caller-owned action (early set-up, per-CPU timer); as above.
[[nodiscard]] int setup_irq(unsigned irq, irqaction* act);
// Removes the action with this cookie; the interrupt is shut down with its last action.
void free_irq(unsigned irq, void* dev_id);
// Nested disabling: the interrupt is masked while the depth is above zero.
void disable_irq_nosync(unsigned irq);
void disable_irq(unsigned irq);  // and waits for a running handler to finish
void enable_irq(unsigned irq);
// Asks the controller to steer irq to the processors of mask; 0, -EINVAL (no
// controller operation), or the controller's error. The descriptor keeps the mask and
// the affinity notifier hears of it.
[[nodiscard]] int irq_set_affinity(unsigned irq, const cpumask* mask);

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

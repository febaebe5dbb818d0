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

namespace krevo {

// Interrupt actions: a handler and its cookie, installed on an interrupt number.
enum irqreturn_t { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

constexpr unsigned long IRQF_SHARED = 0x00000080;
constexpr unsigned long IRQF_PERCPU = 0x00000400;
constexpr unsigned long IRQF_NOBALANCING = 0x00000800;
constexpr unsigned long IRQF_NO_SUSPEND = 0x00004000;
constexpr unsigned long IRQF_TIMER = 0x00000200 | IRQF_NO_SUSPEND;
constexpr unsigned long IRQF_NO_THREAD = 0x00010000;

struct irqaction {
  irq_handler_t handler;
  void* dev_id;
  irqaction* next;
  irq_handler_t thread_fn;
  unsigned irq;
  unsigned long flags;
  const char* name;
};

// Installs a static action on irq; 0, -EINVAL for a number without a descriptor, -EBUSY
// when the line is taken and the two actions do not both share it.
[[nodiscard]] int setup_irq(unsigned irq, irqaction* act);
// Allocates and installs an action; 0 or a negative error.
[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char* name, void* dev);
// Removes the action of dev from irq (an allocated one is freed).
void free_irq(unsigned irq, void* dev);
// Runs the actions of irq; 0, or -EINVAL for an unknown line or one without actions.
int generic_handle_irq(unsigned irq);

}  // namespace krevo

// Installing and removing interrupt actions, enabling and disabling interrupts, and
// affinity with its notifiers (interim: no interrupt threads, no /proc/irq).
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/slab.h>
#include "internals.h"

namespace krevo {

namespace {

void irq_affinity_notify_work(work_struct* work) {
  irq_affinity_notify* notify = container_of(work, irq_affinity_notify, work);
  irq_desc* desc = irq_to_desc(notify->irq);
  cpumask_t mask;
  {
    SpinLockIrqSave g(desc->lock);
    cpumask_copy(&mask, &desc->irq_common_data.affinity);
  }
  if (notify->notify) notify->notify(notify, &mask);
  kref_put(&notify->kref, notify->release);
}

// Sets the controller's routing and, where it says so, the descriptor's mask; the
// descriptor's lock is held.
int do_set_affinity(irq_desc* desc, const cpumask* mask, bool force) {
  irq_chip* chip = desc->irq_data.chip;
  if (!chip || !chip->irq_set_affinity) return -EINVAL;
  int ret = chip->irq_set_affinity(&desc->irq_data, mask, force);
  if (ret < 0) return ret;
  if (ret == IRQ_SET_MASK_OK) cpumask_copy(&desc->irq_common_data.affinity, mask);
  if (desc->affinity_notify) {
    kref_get(&desc->affinity_notify->kref);
    if (!schedule_work(&desc->affinity_notify->work))
      kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
  }
  return 0;
}

void irq_startup(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  desc->irq_data.state &= ~IRQD_IRQ_DISABLED;
  desc->depth = 0;
  if (chip->irq_startup) {
    (void)chip->irq_startup(&desc->irq_data);
    desc->irq_data.state &= ~IRQD_IRQ_MASKED;
  } else if (chip->irq_enable) {
    chip->irq_enable(&desc->irq_data);
    desc->irq_data.state &= ~IRQD_IRQ_MASKED;
  } else {
    unmask_irq(desc);
  }
}

void irq_shutdown(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  desc->irq_data.state |= IRQD_IRQ_DISABLED;
  desc->depth = 1;
  if (chip->irq_shutdown)
    chip->irq_shutdown(&desc->irq_data);
  else if (chip->irq_disable)
    chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask)
    chip->irq_mask(&desc->irq_data);
  desc->irq_data.state |= IRQD_IRQ_MASKED;
}

void irq_disable(irq_desc* desc) {
  desc->irq_data.state |= IRQD_IRQ_DISABLED;
  if (desc->irq_data.chip->irq_disable) {
    desc->irq_data.chip->irq_disable(&desc->irq_data);
    desc->irq_data.state |= IRQD_IRQ_MASKED;
  } else {
    mask_irq(desc);
  }
}

int setup_action(unsigned irq, irqaction* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (!desc->irq_data.chip) return -ENOSYS;
  SpinLockIrqSave g(desc->lock);
  irqaction** link = &desc->action;
  if (irqaction* old = *link) {
    if (!(old->flags & act->flags & IRQF_SHARED)) return -EBUSY;
    while (*link) link = &(*link)->next;
  }
  act->irq = irq;
  act->next = nullptr;
  bool first = !desc->action;
  *link = act;
  if (first) {
    // A new interrupt is steered by the default mask among the online processors,
    // unless its mask was set on purpose.
    if (!(act->flags & IRQF_PERCPU) && desc->irq_data.chip->irq_set_affinity) {
      cpumask_t mask;
      const cpumask* want = (desc->irq_data.state & IRQD_AFFINITY_SET)
                                ? &desc->irq_common_data.affinity
                                : &irq_default_affinity;
      if (!cpumask_and(&mask, want, cpu_online_mask)) cpumask_copy(&mask, cpu_online_mask);
      (void)do_set_affinity(desc, &mask, false);
    }
    if (act->flags & IRQF_PERCPU) desc->status_use_accessors |= IRQ_PER_CPU;
    if (desc->status_use_accessors & IRQ_NOAUTOEN)
      desc->depth = 1;
    else
      irq_startup(desc);
  }
  return 0;
}

}  // namespace

int setup_irq(unsigned irq, irqaction* act) {
  if (!act || !act->handler) return -EINVAL;
  return setup_action(irq, act);
}

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev_id) {
  if (!handler || thread_fn) return -EINVAL;
  if ((flags & IRQF_SHARED) && !dev_id) return -EINVAL;
  if (!irq_to_desc(irq)) return -EINVAL;
  auto* act = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!act) return -ENOMEM;
  act->handler = handler;
  act->flags = flags;
  act->name = name;
  act->dev_id = dev_id;
  int ret = setup_action(irq, act);
  if (ret) kfree(act);
  return ret;
}

void free_irq(unsigned irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  irqaction* found = nullptr;
  {
    SpinLockIrqSave g(desc->lock);
    for (irqaction** link = &desc->action; *link; link = &(*link)->next) {
      if ((*link)->dev_id != dev_id) continue;
      found = *link;
      *link = found->next;
      break;
    }
    if (!found) {
      WARN(1, "Trying to free already-free IRQ %u\n", irq);
      return;
    }
    if (!desc->action) irq_shutdown(desc);
  }
  while (irqd_irq_inprogress(&desc->irq_data)) cpu_relax();
  kfree(found);
}

void disable_irq_nosync(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  SpinLockIrqSave g(desc->lock);
  if (!desc->depth++) irq_disable(desc);
}

void disable_irq(unsigned irq) {
  disable_irq_nosync(irq);
  if (irq_desc* desc = irq_to_desc(irq))
    while (irqd_irq_inprogress(&desc->irq_data)) cpu_relax();
}

void enable_irq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  SpinLockIrqSave g(desc->lock);
  if (!desc->depth) {
    WARN(1, "Unbalanced enable for IRQ %u\n", irq);
    return;
  }
  if (!--desc->depth && desc->irq_data.chip) irq_startup(desc);
}

int irq_set_affinity(unsigned irq, const cpumask* mask) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  SpinLockIrqSave g(desc->lock);
  int ret = do_set_affinity(desc, mask, false);
  if (!ret) desc->irq_data.state |= IRQD_AFFINITY_SET;
  return ret;
}

int irq_set_affinity_notifier(unsigned irq, irq_affinity_notify* notify) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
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

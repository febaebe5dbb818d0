// Interrupt chips and flow handlers: attaching a controller and a flow to a line, the
// line primitives that start, stop, enable, disable, mask and unmask it, and the flows
// that decide which chip operations run around the handler chain of each event.
#include <krevo/errno.h>
#include <krevo/irqdesc.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include "asm/irqflags.h"
#include "internals.h"

namespace krevo {

namespace {

void noop(irq_data*) {}
unsigned noop_ret(irq_data*) { return 0; }

void ack_bad(irq_data* d) {
  irq_desc* desc = irq_data_to_desc(d);
  print_irq_desc(d->irq, desc);
  ack_bad_irq(d->irq);
}

irqreturn_t bad_chained_irq(int irq, void*) {
  WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
  return IRQ_NONE;
}

irq_action chained_action = {.handler = bad_chained_irq};

irq_chip* chip_of(irq_desc* desc) { return desc->irq_data.chip; }

// Whether the flow may run this event (lock held): not while the handlers run elsewhere,
// unless it is the poller that runs them (then wait for it). Suspend's wake-up arming is
// not built, so an armed line is left alone.
bool irq_may_run(irq_desc* desc) {
  if (!irq_state_test(desc, IRQST_INPROGRESS | IRQST_WAKE_ARMED)) return true;
  if (irq_state_test(desc, IRQST_WAKE_ARMED)) return false;
  return (desc->core_state & IRQS_POLLING) && irq_wait_for_poll(desc);
}

void mask_ack_irq(irq_desc* desc) {
  irq_chip* chip = chip_of(desc);
  if (chip->mask_ack) {
    chip->mask_ack(&desc->irq_data);
  } else {
    if (chip->mask) chip->mask(&desc->irq_data);
    if (chip->ack) chip->ack(&desc->irq_data);
  }
  irq_state_set(desc, IRQST_MASKED);
}

// Unmasks a line left masked by its flow, unless it is disabled or a oneshot thread
// still holds it.
void cond_unmask_irq(irq_desc* desc) {
  if (irq_state_test(desc, IRQST_MASKED) && !irq_state_test(desc, IRQST_DISABLED) &&
      !desc->oneshot_mask)
    unmask_irq(desc);
}

void irq_do_set_handler(irq_desc* desc, irq_flow_handler_t handle, bool is_chained,
                        const char* name) {
  if (handle && chip_of(desc) == &no_irq_chip) {
    WARN(true, "irq %u: a flow handler on a line without chip\n", desc->irq_data.irq);
    return;
  }
  if (!handle) handle = handle_bad_irq;
  if (handle == handle_bad_irq) {
    if (chip_of(desc) != &no_irq_chip) mask_ack_irq(desc);
    irq_state_set(desc, IRQST_DISABLED);
    if (is_chained) desc->actions = nullptr;
    desc->disable_depth = 1;
  }
  desc->flow_handler = handle;
  desc->flow_name = name;
  if (handle != handle_bad_irq && is_chained) {
    unsigned type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
      (void)__irq_set_trigger(desc, type);
      desc->flow_handler = handle;
    }
    desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->actions = &chained_action;
    (void)irq_startup(desc, true);
  }
}

}  // namespace

irq_chip no_irq_chip = {
    .name = "none",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = ack_bad,
    .flags = CHIP_SKIP_SET_WAKE,
};

irq_chip dummy_irq_chip = {
    .name = "dummy",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = noop,
    .mask = noop,
    .mask_ack = noop,
    .unmask = noop,
    .flags = CHIP_SKIP_SET_WAKE,
};

// Chip and flow set-up.

int irq_set_chip(unsigned irq, irq_chip* chip) {
  {
    DescLock desc(irq, false, 0);
    if (!desc) return -EINVAL;
    desc->irq_data.chip = chip ? chip : &no_irq_chip;
  }
  irq_mark_irq(irq);
  return 0;
}

int irq_set_irq_type(unsigned irq, unsigned type) {
  DescLock desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  return __irq_set_trigger(desc.get(), type);
}

int irq_set_handler_data(unsigned irq, void* data) {
  DescLock desc(irq, false, 0);
  if (!desc) return -EINVAL;
  desc->irq_common.handler_data = data;
  return 0;
}

int irq_set_chip_data(unsigned irq, void* data) {
  DescLock desc(irq, false, 0);
  if (!desc) return -EINVAL;
  desc->irq_data.chip_data = data;
  return 0;
}

int irq_set_msi_desc_off(unsigned irq_base, unsigned irq_offset, msi_desc* entry) {
  DescLock desc(irq_base + irq_offset, false, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  desc->irq_common.msi_desc = entry;
  // A message-signalled descriptor records no base number here: none is built yet.
  return 0;
}

int irq_set_msi_desc(unsigned irq, msi_desc* entry) { return irq_set_msi_desc_off(irq, 0, entry); }

void irq_modify_status(unsigned irq, unsigned long clr, unsigned long set) {
  DescLock desc(irq, false, 0);
  if (!desc) return;
  desc->settings = (desc->settings & ~(clr & IRQ_SETTINGS_MASK)) | (set & IRQ_SETTINGS_MASK);
  irq_state_clr(desc.get(), IRQST_NOBALANCE | IRQST_PERCPU | IRQST_TRIGGER_MASK | IRQST_LEVEL |
                                IRQST_MOVEINCTX);
  u32 st = 0;
  if (desc->settings & IRQ_NOBALANCE) st |= IRQST_NOBALANCE;
  if (desc->settings & IRQ_PER_CPU) st |= IRQST_PERCPU;
  if (desc->settings & IRQ_MOVEINCTX) st |= IRQST_MOVEINCTX;
  if (desc->settings & IRQ_LEVEL) st |= IRQST_LEVEL;
  st |= static_cast<u32>(desc->settings & IRQ_TRIGGER_MASK);
  irq_state_set(desc.get(), st);
}

void __irq_set_handler(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char* name) {
  DescLock desc(irq, true, 0);
  if (!desc) return;
  irq_do_set_handler(desc.get(), handle, is_chained, name);
}

void irq_set_chained_handler_and_data(unsigned irq, irq_flow_handler_t handle, void* data) {
  DescLock desc(irq, true, 0);
  if (!desc) return;
  irq_do_set_handler(desc.get(), handle, true, nullptr);
  desc->irq_common.handler_data = data;
}

void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name) {
  (void)irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, false, name);
}

int __irq_set_trigger(irq_desc* desc, unsigned type) {
  irq_chip* chip = chip_of(desc);
  if (!chip || !chip->set_type) return 0;
  bool unmask = false;
  if (chip->flags & CHIP_SET_TYPE_MASKED) {
    if (!irq_state_test(desc, IRQST_MASKED)) mask_irq(desc);
    if (!irq_state_test(desc, IRQST_DISABLED)) unmask = true;
  }
  type &= IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING;
  int ret = chip->set_type(&desc->irq_data, type);
  switch (ret) {
    case CHIP_SET_OK:
    case CHIP_SET_OK_DONE:
      irq_state_clr(desc, IRQST_TRIGGER_MASK);
      irq_state_set(desc, type);
      [[fallthrough]];
    case CHIP_SET_OK_NOCOPY: {
      u32 trig = irqd_get_trigger_type(&desc->irq_data);
      desc->settings = (desc->settings & ~IRQ_TRIGGER_MASK) | trig;
      irq_state_clr(desc, IRQST_LEVEL);
      desc->settings &= ~IRQ_LEVEL;
      if (trig & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW)) {
        desc->settings |= IRQ_LEVEL;
        irq_state_set(desc, IRQST_LEVEL);
      }
      ret = 0;
      break;
    }
    default:
      pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n",
             static_cast<unsigned long>(type), desc->irq_data.irq,
             reinterpret_cast<void*>(chip->set_type));
  }
  if (unmask) unmask_irq(desc);
  return ret;
}

int irq_get_irqchip_state(unsigned irq, unsigned which, bool* state) {
  DescLock desc(irq, true, 0);
  if (!desc || !chip_of(desc.get())->get_irqchip_state) return -EINVAL;
  return chip_of(desc.get())->get_irqchip_state(&desc->irq_data, which, state);
}

int irq_set_irqchip_state(unsigned irq, unsigned which, bool val) {
  DescLock desc(irq, true, 0);
  if (!desc || !chip_of(desc.get())->set_irqchip_state) return -EINVAL;
  return chip_of(desc.get())->set_irqchip_state(&desc->irq_data, which, val);
}

int irq_set_vcpu_affinity(unsigned irq, void* info) {
  DescLock desc(irq, false, 0);
  if (!desc) return -EINVAL;
  if (!chip_of(desc.get())->set_vcpu_affinity) return -ENOSYS;
  return chip_of(desc.get())->set_vcpu_affinity(&desc->irq_data, info);
}

// Line primitives.

unsigned irq_startup(irq_desc* desc, bool resend) {
  unsigned ret = 0;
  irq_state_clr(desc, IRQST_DISABLED);
  desc->disable_depth = 0;
  if (chip_of(desc)->startup) {
    ret = chip_of(desc)->startup(&desc->irq_data);
    irq_state_clr(desc, IRQST_MASKED);
  } else {
    irq_enable(desc);
  }
  if (resend) check_irq_resend(desc);
  return ret;
}

void irq_shutdown(irq_desc* desc) {
  irq_chip* chip = chip_of(desc);
  irq_state_set(desc, IRQST_DISABLED);
  desc->disable_depth = 1;
  if (chip->shutdown)
    chip->shutdown(&desc->irq_data);
  else if (chip->disable)
    chip->disable(&desc->irq_data);
  else if (chip->mask)
    chip->mask(&desc->irq_data);
  irq_state_set(desc, IRQST_MASKED);
}

void irq_enable(irq_desc* desc) {
  irq_state_clr(desc, IRQST_DISABLED);
  if (chip_of(desc)->enable)
    chip_of(desc)->enable(&desc->irq_data);
  else if (chip_of(desc)->unmask)
    chip_of(desc)->unmask(&desc->irq_data);
  irq_state_clr(desc, IRQST_MASKED);
}

// Without a chip disable operation the line stays unmasked (a lazy disable): its next
// event finds it disabled, is marked pending and masked by the flow.
void irq_disable(irq_desc* desc) {
  irq_state_set(desc, IRQST_DISABLED);
  if (chip_of(desc)->disable) {
    chip_of(desc)->disable(&desc->irq_data);
    irq_state_set(desc, IRQST_MASKED);
  } else if (desc->settings & IRQ_UNLAZY) {
    mask_irq(desc);
  }
}

void irq_percpu_enable(irq_desc* desc, unsigned cpu) {
  if (chip_of(desc)->enable)
    chip_of(desc)->enable(&desc->irq_data);
  else if (chip_of(desc)->unmask)
    chip_of(desc)->unmask(&desc->irq_data);
  cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc* desc, unsigned cpu) {
  if (chip_of(desc)->disable)
    chip_of(desc)->disable(&desc->irq_data);
  else if (chip_of(desc)->mask)
    chip_of(desc)->mask(&desc->irq_data);
  cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(irq_desc* desc) {
  if (chip_of(desc)->mask) {
    chip_of(desc)->mask(&desc->irq_data);
    irq_state_set(desc, IRQST_MASKED);
  }
}

void unmask_irq(irq_desc* desc) {
  if (chip_of(desc)->unmask) {
    chip_of(desc)->unmask(&desc->irq_data);
    irq_state_clr(desc, IRQST_MASKED);
  }
}

void unmask_threaded_irq(irq_desc* desc) {
  if ((chip_of(desc)->flags & CHIP_EOI_THREADED) && chip_of(desc)->eoi)
    chip_of(desc)->eoi(&desc->irq_data);
  unmask_irq(desc);
}

// A lost edge is only ever replayed by the hardware: there is no software resend.
void check_irq_resend(irq_desc* desc) {
  if (desc->settings & IRQ_LEVEL) {
    desc->core_state &= ~IRQS_PENDING;
    return;
  }
  if ((desc->core_state & IRQS_REPLAY) || !(desc->core_state & IRQS_PENDING)) return;
  desc->core_state &= ~IRQS_PENDING;
  desc->core_state |= IRQS_REPLAY;
  if (chip_of(desc)->retrigger) (void)chip_of(desc)->retrigger(&desc->irq_data);
}

// Flow handlers.

namespace {

// The common start of the locked flows, once the flow may run: a line without actions, or
// disabled, keeps the event pending; whether the chain may run.
bool flow_takes_event(irq_desc* desc) {
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->actions || irq_state_test(desc, IRQST_DISABLED)) {
    desc->core_state |= IRQS_PENDING;
    return false;
  }
  return true;
}

}  // namespace

void handle_simple_irq(irq_desc* desc) {
  SpinLockGuard g(desc->lock);
  if (!irq_may_run(desc) || !flow_takes_event(desc)) return;
  kstat_incr_irq_this_cpu(desc->irq_data.irq);
  (void)handle_irq_event(desc);
}

// Neither counted nor fed to the random pool or the unhandled-interrupt detector.
void handle_untracked_irq(irq_desc* desc) {
  SpinLockGuard g(desc->lock);
  if (!irq_may_run(desc) || !flow_takes_event(desc)) return;
  (void)handle_irq_event_untracked(desc);
}

void handle_level_irq(irq_desc* desc) {
  SpinLockGuard g(desc->lock);
  mask_ack_irq(desc);
  if (!irq_may_run(desc) || !flow_takes_event(desc)) return;
  kstat_incr_irq_this_cpu(desc->irq_data.irq);
  (void)handle_irq_event(desc);
  cond_unmask_irq(desc);
}

void handle_fasteoi_irq(irq_desc* desc) {
  irq_chip* chip = chip_of(desc);
  SpinLockGuard g(desc->lock);
  if (irq_may_run(desc)) {
    if (!flow_takes_event(desc)) {
      mask_irq(desc);
    } else {
      kstat_incr_irq_this_cpu(desc->irq_data.irq);
      bool oneshot = desc->core_state & IRQS_ONESHOT_MODE;
      if (oneshot) mask_irq(desc);
      (void)handle_irq_event(desc);
      if (!oneshot) {
        chip->eoi(&desc->irq_data);
      } else if (irq_state_test(desc, IRQST_MASKED) && !irq_state_test(desc, IRQST_DISABLED) &&
                 !desc->oneshot_mask) {
        chip->eoi(&desc->irq_data);
        unmask_irq(desc);
      } else if (!(chip->flags & CHIP_EOI_THREADED)) {
        chip->eoi(&desc->irq_data);
      }
      return;
    }
  }
  if (!(chip->flags & CHIP_EOI_IF_HANDLED)) chip->eoi(&desc->irq_data);
}

void handle_edge_irq(irq_desc* desc) {
  SpinLockGuard g(desc->lock);
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!irq_may_run(desc) || irq_state_test(desc, IRQST_DISABLED) || !desc->actions) {
    desc->core_state |= IRQS_PENDING;
    mask_ack_irq(desc);
    return;
  }
  kstat_incr_irq_this_cpu(desc->irq_data.irq);
  chip_of(desc)->ack(&desc->irq_data);
  do {
    if (!desc->actions) {
      mask_irq(desc);
      return;
    }
    // An edge that came while the handlers ran masked the line on another processor.
    if ((desc->core_state & IRQS_PENDING) && irq_state_test(desc, IRQST_MASKED) &&
        !irq_state_test(desc, IRQST_DISABLED))
      unmask_irq(desc);
    (void)handle_irq_event(desc);
  } while ((desc->core_state & IRQS_PENDING) && !irq_state_test(desc, IRQST_DISABLED));
}

void handle_percpu_irq(irq_desc* desc) {
  irq_chip* chip = chip_of(desc);
  kstat_incr_irq_this_cpu(desc->irq_data.irq);
  if (chip->ack) chip->ack(&desc->irq_data);
  (void)handle_irq_event_percpu(desc);
  if (chip->eoi) chip->eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(irq_desc* desc) {
  irq_chip* chip = chip_of(desc);
  irq_action* action = desc->actions;
  unsigned irq = desc->irq_data.irq;
  unsigned cpu = smp_processor_id();
  kstat_incr_irq_this_cpu(irq);
  if (chip->ack) chip->ack(&desc->irq_data);
  if (action) {
    // The cookie is a dynamic per-processor area: each processor gets its own instance.
    (void)action->handler(static_cast<int>(irq),
                          __per_cpu_ptr(static_cast<char*>(action->percpu_dev_id), cpu));
  } else {
    bool enabled = desc->percpu_enabled && cpumask_test_cpu(cpu, desc->percpu_enabled);
    if (enabled) irq_percpu_disable(desc, cpu);
    static bool warned;
    if (!warned) {
      warned = true;
      pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
    }
  }
  if (chip->eoi) chip->eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  spin_lock_irq(&desc->lock);
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  irq_action* action = desc->actions;
  if (!action || irq_state_test(desc, IRQST_DISABLED)) {
    desc->core_state |= IRQS_PENDING;
    spin_unlock_irq(&desc->lock);
    return;
  }
  kstat_incr_irq_this_cpu(irq);
  irq_state_set(desc, IRQST_INPROGRESS);
  spin_unlock_irq(&desc->lock);
  (void)action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  spin_lock_irq(&desc->lock);
  irq_state_clr(desc, IRQST_INPROGRESS);
  spin_unlock_irq(&desc->lock);
}

namespace {

// Calls a processor on-line or off-line operation of every allocated line's chip.
void irq_cpu_call(void (*irq_chip::*op)(irq_data*)) {
  for (unsigned irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
    irq_desc* desc = irq_to_desc(irq);
    SpinLockIrqSave g(desc->lock);
    irq_chip* chip = chip_of(desc);
    if (chip->*op &&
        (!(chip->flags & CHIP_ONOFFLINE_ENABLED) || !irq_state_test(desc, IRQST_DISABLED)))
      (chip->*op)(&desc->irq_data);
  }
}

}  // namespace

void irq_cpu_online() { irq_cpu_call(&irq_chip::cpu_online); }
void irq_cpu_offline() { irq_cpu_call(&irq_chip::cpu_offline); }

int irq_chip_compose_msi_msg(irq_data* d, msi_msg* msg) {
  if (!d->chip || !d->chip->compose_msi_msg) return -ENOSYS;
  d->chip->compose_msi_msg(d, msg);
  return 0;
}

// No controller of this board has a parent device whose power is managed at run time.
int irq_chip_pm_get(irq_data*) { return 0; }
int irq_chip_pm_put(irq_data*) { return 0; }

}  // namespace krevo

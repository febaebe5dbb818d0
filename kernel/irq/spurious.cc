// Stuck and misrouted interrupts: a line that leaves almost every event of a long window
// unhandled is reported, disabled and from then on polled from a timer; with "irqfixup"
// or "irqpoll" an unhandled event also tries the handlers of the other shared lines.
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/interrupt.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/timer.h>
#include "asm/irqflags.h"
#include "internals.h"

namespace krevo {

int irqfixup;

namespace {

constexpr unsigned kWindow = 100000, kThreshold = 99900;
constexpr unsigned long kGap = HZ / 10, kPollInterval = HZ / 10;
constexpr u32 SPURIOUS_DEFERRED = 0x80000000u;

atomic_t irq_poll_active;
int irq_poll_cpu;
int bogus_reports_left = 100;

void poll_spurious_irqs(unsigned long);
timer_list poll_spurious_irq_timer = {nullptr, nullptr, 0, poll_spurious_irqs, 0, 0};

// Runs one line's handlers for the poller (lock taken here); whether any handled.
bool try_one_irq(irq_desc* desc, bool force) {
  SpinLockGuard g(desc->lock);
  if (desc->settings & (IRQ_PER_CPU | IRQ_NESTEDTHREAD | IRQ_POLLED)) return false;
  if (irq_state_test(desc, IRQST_DISABLED) && !force) return false;
  irq_action* action = desc->actions;
  if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER)) return false;
  // Running elsewhere: that processor runs the chain once more.
  if (irq_state_test(desc, IRQST_INPROGRESS)) {
    desc->core_state |= IRQS_PENDING;
    return false;
  }
  bool handled = false;
  desc->core_state |= IRQS_POLLING;
  do {
    if (handle_irq_event(desc) == IRQ_HANDLED) handled = true;
  } while ((desc->core_state & IRQS_PENDING) && desc->actions);
  desc->core_state &= ~IRQS_POLLING;
  return handled;
}

bool misrouted_irq(unsigned irq) {
  bool ok = false;
  if (atomic_inc_return(&irq_poll_active) == 1) {
    irq_poll_cpu = static_cast<int>(smp_processor_id());
    for (unsigned i = 1; i < nr_irqs; i++) {
      irq_desc* desc = irq_to_desc(i);
      if (!desc || i == irq) continue;
      if (try_one_irq(desc, false)) ok = true;
    }
  }
  atomic_dec(&irq_poll_active);
  return ok;
}

void poll_spurious_irqs(unsigned long) {
  if (atomic_inc_return(&irq_poll_active) == 1) {
    irq_poll_cpu = static_cast<int>(smp_processor_id());
    for (unsigned i = 1; i < nr_irqs; i++) {
      irq_desc* desc = irq_to_desc(i);
      if (!desc || !(READ_ONCE(desc->core_state) & IRQS_SPURIOUS_OFF)) continue;
      local_irq_disable();
      (void)try_one_irq(desc, true);
      local_irq_enable();
    }
  }
  atomic_dec(&irq_poll_active);
  (void)mod_timer(&poll_spurious_irq_timer, jiffies + kPollInterval);
}

bool bad_action_ret(unsigned ret) { return ret > (IRQ_HANDLED | IRQ_WAKE_THREAD); }

void __report_bad_irq(irq_desc* desc, unsigned ret) {
  unsigned irq = irq_desc_get_irq(desc);
  if (bad_action_ret(ret)) pr_err("irq event %d: bogus return value %x\n", irq, ret);
  else pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  dump_stack();
  pr_err("handlers:\n");
  SpinLockIrqSave g(desc->lock);
  for (irq_action* action = desc->actions; action; action = action->next) {
    pr_err("[<%p>] %pf", reinterpret_cast<void*>(action->handler), reinterpret_cast<void*>(action->handler));
    if (action->thread_fn)
      pr_cont(" threaded [<%p>] %pf", reinterpret_cast<void*>(action->thread_fn),
              reinterpret_cast<void*>(action->thread_fn));
    pr_cont("\n");
  }
}

}  // namespace

bool irq_wait_for_poll(irq_desc* desc) {
  if (WARN_ONCE(irq_poll_cpu == static_cast<int>(smp_processor_id()),
                "irq poll in progress on cpu %d for irq %d\n", static_cast<int>(smp_processor_id()),
                irq_desc_get_irq(desc)))
    return false;
  do {
    spin_unlock(&desc->lock);
    while (irq_state_test(desc, IRQST_INPROGRESS)) cpu_relax();
    spin_lock(&desc->lock);
  } while (irq_state_test(desc, IRQST_INPROGRESS));
  return !irq_state_test(desc, IRQST_DISABLED) && desc->actions;
}

void note_interrupt(irq_desc* desc, irqreturn_t result) {
  unsigned ret = result;
  if ((desc->core_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED)) return;
  if (bad_action_ret(ret)) {
    if (bogus_reports_left > 0) {
      bogus_reports_left--;
      __report_bad_irq(desc, ret);
    }
    return;
  }
  if (ret & IRQ_WAKE_THREAD) {
    if (ret == IRQ_WAKE_THREAD) {
      // Only threads were woken: their answer is looked at on the next event.
      if (!(desc->threads_handled_seen & SPURIOUS_DEFERRED)) {
        desc->threads_handled_seen |= SPURIOUS_DEFERRED;
        return;
      }
      unsigned handled = static_cast<unsigned>(atomic_read(&desc->threads_handled)) | SPURIOUS_DEFERRED;
      if (handled != desc->threads_handled_seen) {
        ret = IRQ_HANDLED;
        desc->threads_handled_seen = handled;
      } else {
        ret = IRQ_NONE;
      }
    } else {
      desc->threads_handled_seen &= ~SPURIOUS_DEFERRED;
      ret = IRQ_HANDLED;
    }
  }
  if (ret == IRQ_NONE) {
    if (time_after(jiffies, desc->last_unhandled + kGap)) desc->unhandled_count = 1;
    else desc->unhandled_count++;
    desc->last_unhandled = jiffies;
  }
  unsigned irq = irq_desc_get_irq(desc);
  if (irqfixup) {
    bool poll = ret == IRQ_NONE;
    if (!poll && irqfixup >= 2)
      poll = irq == 0 || (desc->actions && (desc->actions->flags & IRQ_REQ_POLL));
    if (poll && misrouted_irq(irq) && ret == IRQ_NONE) desc->unhandled_count--;
  }
  if (++desc->event_count < kWindow) return;
  desc->event_count = 0;
  if (unlikely(desc->unhandled_count > kThreshold)) {
    __report_bad_irq(desc, ret);
    pr_emerg("Disabling IRQ #%d\n", irq);
    desc->core_state |= IRQS_SPURIOUS_OFF;
    desc->disable_depth++;
    irq_disable(desc);
    (void)mod_timer(&poll_spurious_irq_timer, jiffies + kPollInterval);
  }
  desc->unhandled_count = 0;
}

int noirqdebug_setup(char*) {
  noirqdebug = true;
  pr_info("IRQ lockup detection disabled\n");
  return 1;
}

int irqfixup_setup(char*) {
  irqfixup = 1;
  pr_warn("Misrouted IRQ fixup support enabled.\n");
  pr_warn("This may impact system performance.\n");
  return 1;
}

int irqpoll_setup(char*) {
  irqfixup = 2;
  pr_warn("Misrouted IRQ fixup and polling support enabled\n");
  pr_warn("This may significantly impact system performance\n");
  return 1;
}

}  // namespace krevo

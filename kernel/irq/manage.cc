// Requesting and freeing interrupt lines: the sharing rules, trigger programming, the
// start of a line and its oneshot bookkeeping; per-CPU lines; nested disable and enable;
// wake-up enabling; affinity with its notifiers; the handler threads with their oneshot
// completion and the waits for running handlers.
#include <krevo/errno.h>
#include <krevo/bottom_half.h>
#include <krevo/interrupt.h>
#include <krevo/irqdesc.h>
#include <krevo/kernel.h>
#include <krevo/kthread.h>
#include <krevo/lock_guard.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/slab.h>
#include <krevo/task_work.h>
#include "asm/processor.h"
#include "internals.h"

namespace krevo {

bool force_irqthreads;

int setup_forced_irqthreads(char*) {
  force_irqthreads = true;
  return 0;
}

namespace {

void chip_bus_lock(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
}

irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

irqreturn_t irq_nested_primary_handler(int irq, void*) {
  WARN_ONCE(true, "Primary handler called for nested irq %d\n", irq);
  return IRQ_NONE;
}

irqreturn_t irq_forced_secondary_handler(int irq, void*) {
  WARN_ONCE(true, "Secondary action handler called for irq %d\n", irq);
  return IRQ_NONE;
}

void irq_affinity_notify_work(work_struct* work) {
  irq_affinity_notify* notify = container_of(work, irq_affinity_notify, work);
  irq_desc* desc = irq_to_desc(notify->irq);
  cpumask_t mask;
  {
    SpinLockIrqSave g(desc->lock);
    cpumask_copy(&mask, &desc->irq_common.affinity);
  }
  if (notify->notify) notify->notify(notify, &mask);
  kref_put(&notify->kref, notify->release);
}

bool irq_can_set_affinity(irq_desc* desc) {
  return !irq_state_test(desc, IRQST_PERCPU | IRQST_NOBALANCE) &&
         desc->irq_data.chip->set_affinity;
}

// Routes the line through its chip and keeps the mask where the chip says so; the
// descriptor's lock is held.
int irq_do_set_affinity(irq_desc* desc, const cpumask* mask, bool force) {
  irq_chip* chip = desc->irq_data.chip;
  if (!chip->set_affinity) return -EINVAL;
  int ret = chip->set_affinity(&desc->irq_data, mask, force);
  if (ret == CHIP_SET_OK || ret == CHIP_SET_OK_DONE) {
    cpumask_copy(&desc->irq_common.affinity, mask);
    ret = 0;
  } else if (ret == CHIP_SET_OK_NOCOPY) {
    ret = 0;
  } else {
    return ret;
  }
  // The handler threads follow at their next wake-up.
  for (irq_action* a = desc->actions; a; a = a->next) {
    if (a->thread) set_bit(IRQTH_AFFINITY, &a->thread_flags);
    if (a->secondary && a->secondary->thread) set_bit(IRQTH_AFFINITY, &a->secondary->thread_flags);
  }
  if (irq_affinity_notify* n = desc->affinity_notifier) {
    kref_get(&n->kref);
    if (!schedule_work(&n->work)) kref_put(&n->kref, n->release);
  }
  return ret;
}

// A new line goes to the processors of its own mask when that was set on purpose, else
// of the default mask, among the online ones.
void setup_affinity(irq_desc* desc) {
  if (!irq_can_set_affinity(desc)) return;
  cpumask_t mask;
  const cpumask* want = irq_state_test(desc, IRQST_AFFINITY_SET) ? &desc->irq_common.affinity
                                                                 : &irq_default_affinity;
  if (!cpumask_and(&mask, want, cpu_online_mask)) cpumask_copy(&mask, cpu_online_mask);
  (void)irq_do_set_affinity(desc, &mask, false);
}

// Forced threading turns the primary handler into a thread function.
int irq_setup_forced_threading(irq_action* act) {
  if (!force_irqthreads) return 0;
  if (act->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT)) return 0;
  act->flags |= IRQ_REQ_ONESHOT;
  if (act->handler != irq_default_primary_handler && act->thread_fn) {
    auto* sec = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!sec) return -ENOMEM;
    sec->handler = irq_forced_secondary_handler;
    sec->thread_fn = act->thread_fn;
    sec->dev_id = act->dev_id;
    sec->irq = act->irq;
    sec->name = act->name;
    act->secondary = sec;
  }
  set_bit(IRQTH_FORCED, &act->thread_flags);
  act->thread_fn = act->handler;
  act->handler = irq_default_primary_handler;
  return 0;
}

// Handler threads.

void wake_threads_waitq(irq_desc* desc) {
  if (atomic_dec_and_test(&desc->threads_active)) wake_up(&desc->threads_wait);
}

// Ends the action's oneshot cycle: the last thread of a oneshot line to finish unmasks
// it. The decision waits until no primary handler runs, since one may set the action's
// bit again.
void irq_finalize_oneshot(irq_desc* desc, irq_action* action) {
  if (!(desc->core_state & IRQS_ONESHOT_MODE) || action->handler == irq_forced_secondary_handler)
    return;
  for (;;) {
    chip_bus_lock(desc);
    raw_spin_lock_irq(&desc->lock);
    if (!irqd_irq_inprogress(&desc->irq_data)) break;
    raw_spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
    cpu_relax();
  }
  // Woken again meanwhile: the thread runs once more and keeps the line masked.
  if (!test_bit(IRQTH_RUN, &action->thread_flags)) {
    desc->oneshot_mask &= ~action->thread_mask;
    if (!desc->oneshot_mask && irqd_irq_masked(&desc->irq_data) &&
        !irqd_irq_disabled(&desc->irq_data))
      unmask_threaded_irq(desc);
  }
  raw_spin_unlock_irq(&desc->lock);
  chip_bus_sync_unlock(desc);
}

// Binds the thread to the line's processors when they changed since its last look.
void irq_thread_check_affinity(irq_desc* desc, irq_action* action) {
  if (!test_and_clear_bit(IRQTH_AFFINITY, &action->thread_flags)) return;
  cpumask_t mask;
  {
    SpinLockIrq g(desc->lock);
    cpumask_copy(&mask, &desc->irq_common.affinity);
  }
  if (!cpumask_empty(&mask)) (void)set_cpus_allowed_ptr(current, &mask);
}

irqreturn_t irq_thread_fn(irq_desc* desc, irq_action* action) {
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  irq_finalize_oneshot(desc, action);
  return ret;
}

// A force-threaded primary handler keeps the exclusion from soft interrupts it had in
// hard-interrupt context; enabling bottom halves again runs what it raised.
irqreturn_t irq_forced_thread_fn(irq_desc* desc, irq_action* action) {
  local_bh_disable();
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  irq_finalize_oneshot(desc, action);
  local_bh_enable();
  return ret;
}

// Sleeps until the action has work (0) or the thread is asked to stop (-1).
int irq_wait_for_interrupt(irq_action* action) {
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (test_and_clear_bit(IRQTH_RUN, &action->thread_flags)) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return -1;
}

// A force-threaded handler asked for the companion's thread.
void irq_wake_secondary(irq_desc* desc, irq_action* action) {
  irq_action* secondary = action->secondary;
  if (WARN_ONCE(!secondary, "irq %u: thread asked for a missing companion thread\n", action->irq))
    return;
  SpinLockIrq g(desc->lock);
  __irq_wake_thread(desc, secondary);
}

// The exit hook a handler thread registers, on its own stack: it says whether the thread
// is inside a cycle (between taking its work and dropping its count).
struct irq_thread_exit {
  callback_head work;
  irq_action* action;
  bool in_cycle;
};

// The exit hook of a handler thread that dies without being stopped: the line must not
// stay masked and the waiters of synchronize_irq must not wait for good. A thread that
// dies inside its function (an oops there) took its work already: that cycle's count is
// dropped as well as the one of a wake-up still pending.
void irq_thread_dtor(callback_head* work) {
  task_struct* tsk = current;
  if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING))) return;
  irq_thread_exit* hook = container_of(work, irq_thread_exit, work);
  irq_action* action = hook->action;
  pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm,
         tsk->pid, action->irq);
  irq_desc* desc = irq_to_desc(action->irq);
  if (hook->in_cycle) wake_threads_waitq(desc);
  if (test_and_clear_bit(IRQTH_RUN, &action->thread_flags)) wake_threads_waitq(desc);
  irq_finalize_oneshot(desc, action);
}

int irq_thread(void* data) {
  auto* action = static_cast<irq_action*>(data);
  irq_desc* desc = irq_to_desc(action->irq);
  irqreturn_t (*run)(irq_desc*, irq_action*) =
      force_irqthreads && test_bit(IRQTH_FORCED, &action->thread_flags) ? irq_forced_thread_fn
                                                                         : irq_thread_fn;
  irq_thread_exit on_exit{{}, action, false};
  init_task_work(&on_exit.work, irq_thread_dtor);
  (void)task_work_add(current, &on_exit.work, false);
  irq_thread_check_affinity(desc, action);
  while (!irq_wait_for_interrupt(action)) {
    on_exit.in_cycle = true;
    irq_thread_check_affinity(desc, action);
    irqreturn_t ret = run(desc, action);
    if (ret == IRQ_HANDLED)
      atomic_inc(&desc->threads_handled);
    else if (ret == IRQ_WAKE_THREAD)
      irq_wake_secondary(desc, action);
    on_exit.in_cycle = false;
    wake_threads_waitq(desc);
  }
  (void)task_work_cancel(current, irq_thread_dtor);
  return 0;
}

// Creates the action's thread, asleep until the request wakes it: "irq/%d-%s" at FIFO
// priority 50, a companion "irq/%d-s-%s" at 49.
int setup_irq_thread(irq_action* action, unsigned irq, bool secondary) {
  task_struct* t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
                             : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
  if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
  sched_param param{secondary ? 49 : 50};
  (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
  get_task_struct(t);
  action->thread = t;
  set_bit(IRQTH_AFFINITY, &action->thread_flags);
  return 0;
}

// Stops the action's thread and its companion's and drops their references.
void irq_stop_threads(irq_action* action) {
  irq_action* both[] = {action, action->secondary};
  for (irq_action* a : both) {
    if (!a || !a->thread) continue;
    task_struct* t = a->thread;
    a->thread = nullptr;
    (void)kthread_stop(t);
    put_task_struct(t);
  }
}

void irq_wake_new_threads(irq_action* action) {
  irq_action* both[] = {action, action->secondary};
  for (irq_action* a : both)
    if (a && a->thread) (void)wake_up_process(a->thread);
}

// Links the action into the line's chain under the descriptor lock; the first action
// starts the line.
int irq_install_action(unsigned irq, irq_desc* desc, irq_action* act) {
  irq_chip* chip = desc->irq_data.chip;
  SpinLockIrqSave g(desc->lock);
  irq_action* old = desc->actions;
  irq_action** link = &desc->actions;
  unsigned long thread_mask = 0;
  bool shared = old != nullptr;
  if (old) {
    if (!(old->flags & act->flags & IRQ_REQ_SHARED) ||
        ((old->flags ^ act->flags) & IRQ_REQ_SHARE_MATCH)) {
      if (!(act->flags & IRQ_REQ_PROBE_SHARED))
        pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
               static_cast<unsigned>(act->flags), act->name, static_cast<unsigned>(old->flags),
               old->name);
      return -EBUSY;
    }
    for (; *link; link = &(*link)->next) thread_mask |= (*link)->thread_mask;
  }

  if (act->flags & IRQ_REQ_ONESHOT) {
    if (thread_mask == ~0ul) return -EBUSY;
    act->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
  } else if (act->handler == irq_default_primary_handler && !(chip->flags & CHIP_ONESHOT_SAFE)) {
    pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
    return -EINVAL;
  }

  if (!shared) {
    if (chip->request_resources) {
      int ret = chip->request_resources(&desc->irq_data);
      if (ret) {
        pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", act->name,
               irq, chip->name);
        return ret;
      }
    }
    init_waitqueue_head(&desc->threads_wait);
    if (act->flags & IRQ_REQ_TRIGGER_MASK) {
      int ret = __irq_set_trigger(desc, static_cast<unsigned>(act->flags & IRQ_REQ_TRIGGER_MASK));
      if (ret) {
        if (chip->release_resources) chip->release_resources(&desc->irq_data);
        return ret;
      }
    }
    desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MODE | IRQS_WAITING);
    irq_state_clr(desc, IRQST_INPROGRESS);
    if (act->flags & IRQ_REQ_PERCPU) {
      irq_state_set(desc, IRQST_PERCPU);
      desc->settings |= IRQ_PER_CPU;
    }
    if (act->flags & IRQ_REQ_ONESHOT) desc->core_state |= IRQS_ONESHOT_MODE;
    if (desc->settings & IRQ_NOAUTOEN)
      desc->disable_depth = 1;
    else
      (void)irq_startup(desc, true);
    if (act->flags & IRQ_REQ_NOBALANCE) {
      desc->settings |= IRQ_NOBALANCE;
      irq_state_set(desc, IRQST_NOBALANCE);
    }
    setup_affinity(desc);
  } else {
    unsigned nmsk = static_cast<unsigned>(act->flags & IRQ_REQ_TRIGGER_MASK);
    unsigned omsk = irqd_get_trigger_type(&desc->irq_data);
    if (nmsk != omsk)
      pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
  }

  act->next = nullptr;
  *link = act;
  desc->nr_actions++;
  desc->event_count = 0;
  desc->unhandled_count = 0;
  if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
    desc->core_state &= ~IRQS_SPURIOUS_OFF;
    __enable_irq(desc);
  }
  act->proc_dir = nullptr;
  return 0;
}

int __setup_irq(unsigned irq, irq_desc* desc, irq_action* act) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip == &no_irq_chip) return -ENOSYS;
  act->irq = irq;
  if (!(act->flags & IRQ_REQ_TRIGGER_MASK)) act->flags |= irqd_get_trigger_type(&desc->irq_data);

  if (desc->settings & IRQ_NESTEDTHREAD) {
    if (!act->thread_fn) return -EINVAL;
    act->handler = irq_nested_primary_handler;
  } else {
    if (!(desc->settings & IRQ_NOTHREAD)) {
      int ret = irq_setup_forced_threading(act);
      if (ret) return ret;
    }
    int ret = 0;
    if (act->thread_fn) ret = setup_irq_thread(act, irq, false);
    if (!ret && act->secondary) ret = setup_irq_thread(act->secondary, irq, true);
    if (ret) {
      irq_stop_threads(act);
      kfree(act->secondary);
      act->secondary = nullptr;
      return ret;
    }
  }
  if (chip->flags & CHIP_ONESHOT_SAFE) act->flags &= ~IRQ_REQ_ONESHOT;

  int ret = irq_install_action(irq, desc, act);
  if (ret) {
    irq_stop_threads(act);
    return ret;
  }
  // The new threads bind themselves to the line's processors and sleep.
  irq_wake_new_threads(act);
  return 0;
}

// Unlinks the action (the given one, or the one with this cookie) under the chip's bus
// lock and the descriptor lock, shuts the line down with its last action and waits for
// running handlers; the action, or null (with a warning) when none matches.
irq_action* __free_irq(unsigned irq, void* dev_id, irq_action* want) {
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_action* found = nullptr;
  {
    DescLock desc(irq, true, 0);
    if (!desc) return nullptr;
    for (irq_action** link = &desc->actions; *link; link = &(*link)->next) {
      if (want ? *link != want : (*link)->dev_id != dev_id) continue;
      found = *link;
      *link = found->next;
      break;
    }
    if (!found) {
      WARN(true, "Trying to free already-free IRQ %d\n", irq);
      return nullptr;
    }
    desc->nr_actions--;
    if (!desc->actions) {
      desc->settings &= ~IRQ_UNLAZY;
      irq_shutdown(desc.get());
      if (desc->irq_data.chip->release_resources)
        desc->irq_data.chip->release_resources(&desc->irq_data);
    }
    if (WARN_ONCE(desc->affinity_hint, "irq %d: affinity hint left set\n", irq))
      desc->affinity_hint = nullptr;
  }
  synchronize_irq(irq);
  irq_stop_threads(found);
  kfree(found->secondary);
  found->secondary = nullptr;
  return found;
}

}  // namespace

int setup_irq(unsigned irq, irq_action* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || (desc->settings & IRQ_PERCPU_DEVID)) return -EINVAL;
  if (!act || !act->handler) return -EINVAL;
  irq_chip* chip = desc->irq_data.chip;
  if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
  int ret = __setup_irq(irq, desc, act);
  if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
  return ret;
}

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev_id) {
  if (irq == 0x80000000u) return -ENOTCONN;
  if (flags & IRQ_REQ_SHARED) {
    if (!dev_id || (flags & IRQ_REQ_NO_SUSPEND && flags & IRQ_REQ_COND_SUSPEND)) return -EINVAL;
  } else if (flags & IRQ_REQ_COND_SUSPEND) {
    return -EINVAL;
  }
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || (desc->settings & IRQ_NOREQUEST)) return -EINVAL;
  if (WARN(desc->settings & IRQ_PERCPU_DEVID, "irq %u: a per-CPU-cookie line\n", irq))
    return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary_handler;
  }
  auto* act = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
  if (!act) return -ENOMEM;
  act->handler = handler;
  act->thread_fn = thread_fn;
  act->flags = flags;
  act->name = name;
  act->dev_id = dev_id;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) {
    kfree(act);
    return ret;
  }
  ret = setup_irq(irq, act);
  if (ret) {
    (void)irq_chip_pm_put(&desc->irq_data);
    kfree(act->secondary);
    kfree(act);
  }
  return ret;
}

void free_irq(unsigned irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  if (WARN(desc->settings & IRQ_PERCPU_DEVID, "irq %u: a per-CPU-cookie line\n", irq)) return;
  if (WARN(desc->affinity_notifier, "irq %u: affinity notifier still attached\n", irq))
    desc->affinity_notifier = nullptr;
  irq_action* act = __free_irq(irq, dev_id, nullptr);
  if (act) (void)irq_chip_pm_put(&desc->irq_data);
  kfree(act);
}

void remove_irq(unsigned irq, irq_action* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  if (WARN(desc->settings & IRQ_PERCPU_DEVID, "irq %u: a per-CPU-cookie line\n", irq)) return;
  (void)__free_irq(irq, nullptr, act);
}

// Per-CPU-cookie lines.

int setup_percpu_irq(unsigned irq, irq_action* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !(desc->settings & IRQ_PERCPU_DEVID)) return -EINVAL;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) return ret;
  irq_chip* chip = desc->irq_data.chip;
  if (chip->bus_lock) chip->bus_lock(&desc->irq_data);
  ret = __setup_irq(irq, desc, act);
  if (chip->bus_sync_unlock) chip->bus_sync_unlock(&desc->irq_data);
  if (ret) (void)irq_chip_pm_put(&desc->irq_data);
  return ret;
}

int request_percpu_irq(unsigned irq, irq_handler_t handler, const char* name, void* percpu_dev_id) {
  if (!percpu_dev_id) return -EINVAL;
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || (desc->settings & IRQ_NOREQUEST) || !(desc->settings & IRQ_PERCPU_DEVID))
    return -EINVAL;
  auto* act = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
  if (!act) return -ENOMEM;
  act->handler = handler;
  act->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
  act->name = name;
  act->percpu_dev_id = percpu_dev_id;
  int ret = setup_percpu_irq(irq, act);
  if (ret) kfree(act);
  return ret;
}

namespace {

irq_action* __free_percpu_irq(unsigned irq, void* percpu_dev_id, irq_action* want) {
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  irq_action* act;
  {
    SpinLockIrqSave g(desc->lock);
    act = desc->actions;
    if (!act || (want ? act != want : act->percpu_dev_id != percpu_dev_id)) {
      WARN(true, "Trying to free already-free IRQ %d\n", irq);
      return nullptr;
    }
    if (desc->percpu_enabled && !cpumask_empty(desc->percpu_enabled)) {
      WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", irq,
           cpumask_first(desc->percpu_enabled));
      return nullptr;
    }
    desc->actions = nullptr;
    desc->nr_actions = 0;
  }
  (void)irq_chip_pm_put(&desc->irq_data);
  return act;
}

}  // namespace

void free_percpu_irq(unsigned irq, void* percpu_dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !(desc->settings & IRQ_PERCPU_DEVID)) return;
  kfree(__free_percpu_irq(irq, percpu_dev_id, nullptr));
}

void remove_percpu_irq(unsigned irq, irq_action* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (desc && (desc->settings & IRQ_PERCPU_DEVID)) (void)__free_percpu_irq(irq, nullptr, act);
}

void enable_percpu_irq(unsigned irq, unsigned type) {
  unsigned cpu = smp_processor_id();
  DescLock desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return;
  type &= IRQ_TRIGGER_MASK;
  if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc.get(), type)) {
    WARN(true, "failed to set type for IRQ%d\n", irq);
    return;
  }
  irq_percpu_enable(desc.get(), cpu);
}

void disable_percpu_irq(unsigned irq) {
  unsigned cpu = smp_processor_id();
  DescLock desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  if (desc) irq_percpu_disable(desc.get(), cpu);
}

bool irq_percpu_is_enabled(unsigned irq) {
  unsigned cpu = smp_processor_id();
  DescLock desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  return desc && cpumask_test_cpu(cpu, desc->percpu_enabled);
}

// Disable and enable.

namespace {

bool __disable_irq_nosync(unsigned irq) {
  DescLock desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return false;
  if (!desc->disable_depth++) irq_disable(desc.get());
  return true;
}

}  // namespace

void __enable_irq(irq_desc* desc) {
  switch (desc->disable_depth) {
    case 0:
    err_out:
      WARN(true, "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
      break;
    case 1:
      if (desc->core_state & IRQS_SUSPEND_OFF) goto err_out;
      desc->settings |= IRQ_NOPROBE;
      irq_enable(desc);
      check_irq_resend(desc);
      desc->disable_depth = 0;
      break;
    default:
      desc->disable_depth--;
  }
}

void disable_irq_nosync(unsigned irq) { (void)__disable_irq_nosync(irq); }

void disable_irq(unsigned irq) {
  if (__disable_irq_nosync(irq)) synchronize_irq(irq);
}

bool disable_hardirq(unsigned irq) {
  if (__disable_irq_nosync(irq)) return synchronize_hardirq(irq);
  return false;
}

void enable_irq(unsigned irq) {
  DescLock desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return;
  if (WARN(desc->irq_data.chip == &no_irq_chip, "enable_irq before setup/request_irq: irq %u\n",
           irq))
    return;
  __enable_irq(desc.get());
}

namespace {

// Spins until no hard handler of the line runs, confirmed under its lock.
void __synchronize_hardirq(irq_desc* desc) {
  for (;;) {
    while (irqd_irq_inprogress(&desc->irq_data)) cpu_relax();
    SpinLockIrqSave g(desc->lock);
    if (!irqd_irq_inprogress(&desc->irq_data)) return;
  }
}

}  // namespace

bool synchronize_hardirq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return true;
  __synchronize_hardirq(desc);
  return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  __synchronize_hardirq(desc);
  wait_event(desc->threads_wait, [desc] { return !atomic_read(&desc->threads_active); });
}

void irq_wake_thread(unsigned irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || WARN(desc->settings & IRQ_PERCPU_DEVID, "irq %u: a per-CPU-cookie line\n", irq))
    return;
  SpinLockIrqSave g(desc->lock);
  for (irq_action* a = desc->actions; a; a = a->next) {
    if (a->dev_id != dev_id) continue;
    if (a->thread) __irq_wake_thread(desc, a);
    break;
  }
}

// Wake-up enabling.

namespace {

int set_irq_wake_real(irq_desc* desc, unsigned on) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->flags & CHIP_SKIP_SET_WAKE) return 0;
  if (!chip->set_wake) return -ENXIO;
  return chip->set_wake(&desc->irq_data, on);
}

}  // namespace

int irq_set_irq_wake(unsigned irq, unsigned on) {
  DescLock desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(desc.get(), 1);
      if (ret)
        desc->wake_depth = 0;
      else
        irq_state_set(desc.get(), IRQST_WAKE_ENABLED);
    }
  } else if (desc->wake_depth == 0) {
    WARN(true, "Unbalanced IRQ %d wake disable\n", irq);
  } else if (--desc->wake_depth == 0) {
    ret = set_irq_wake_real(desc.get(), 0);
    if (ret)
      desc->wake_depth = 1;
    else
      irq_state_clr(desc.get(), IRQST_WAKE_ENABLED);
  }
  return ret;
}

int can_request_irq(unsigned irq, unsigned long flags) {
  DescLock desc(irq, false, 0);
  if (!desc || (desc->settings & IRQ_NOREQUEST)) return 0;
  irq_action* act = desc->actions;
  return !act || (flags & act->flags & IRQ_REQ_SHARED) ? 1 : 0;
}

// Affinity.

int irq_set_affinity(unsigned irq, const cpumask* mask) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  SpinLockIrqSave g(desc->lock);
  if (!irq_can_set_affinity(desc)) return -EINVAL;
  int ret = irq_do_set_affinity(desc, mask, false);
  if (!ret) irq_state_set(desc, IRQST_AFFINITY_SET);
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
    old = desc->affinity_notifier;
    desc->affinity_notifier = notify;
  }
  if (old) kref_put(&old->kref, old->release);
  return 0;
}

bool irq_can_set_affinity(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  return desc && irq_can_set_affinity(desc);
}

}  // namespace krevo

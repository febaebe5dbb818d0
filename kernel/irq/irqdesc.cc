// Interrupt descriptors: the static table of 160, number allocation, event counts, the
// action chain and the entry from the platform.
#include <krevo/bitmap.h>
#include <krevo/errno.h>
#include <krevo/hardirq.h>
#include <krevo/irqdesc.h>
#include <krevo/irqdomain.h>
#include <krevo/kallsyms.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/irqflags.h"
#include "internals.h"

namespace krevo {

unsigned nr_irqs = NR_IRQS;
bool noirqdebug;
cpumask_t irq_default_affinity;
DEFINE_PER_CPU(kernel_stat, kstat);

namespace {

irq_desc irq_descs[NR_IRQS];
// The per-processor event counters of every line.
unsigned irq_counts[NR_IRQS][NR_CPUS];
DECLARE_BITMAP(allocated_irqs, NR_IRQS);
DEFINE_MUTEX(sparse_irq_lock);

}  // namespace

// The register frame of the interrupt each processor is handling.
DEFINE_PER_CPU(pt_regs*, irq_regs);

void desc_set_defaults(unsigned irq, irq_desc* desc) {
  desc->irq_common.state |= IRQST_DISABLED;
  desc->settings &= ~IRQ_SETTINGS_MASK;
  desc->irq_data.irq = irq;
  desc->irq_data.common = &desc->irq_common;
  desc->irq_data.chip = &no_irq_chip;
  desc->irq_data.chip_data = nullptr;
  desc->irq_common.handler_data = nullptr;
  desc->irq_common.msi_desc = nullptr;
  desc->event_count = 0;
  desc->unhandled_count = 0;
  desc->flow_name = nullptr;
  desc->owner = nullptr;
  desc->flow_handler = handle_bad_irq;
  desc->disable_depth = 1;
  unsigned cpu;
  for_each_possible_cpu(cpu) desc->percpu_counts[cpu] = 0;
  cpumask_copy(&desc->irq_common.affinity, &irq_default_affinity);
}

int early_irq_init() {
  if (cpumask_empty(&irq_default_affinity)) cpumask_setall(&irq_default_affinity);
  pr_info("NR_IRQS:%d\n", NR_IRQS);
  // The core starts from nothing: on the box its statics are still zero here, and a
  // board brought up again (tests) starts the same way.
  bitmap_zero(allocated_irqs, NR_IRQS);
  irq_domain_init_list();
  for (unsigned i = 0; i < NR_IRQS; i++) {
    irq_desc* desc = &irq_descs[i];
    memset(static_cast<void*>(desc), 0, sizeof(*desc));
    desc->percpu_counts = irq_counts[i];
    cpumask_clear(&desc->irq_common.affinity);
    spin_lock_init(&desc->lock);
    desc_set_defaults(i, desc);
  }
  return 0;  // the architecture needs nothing more here
}

irq_desc* irq_to_desc(unsigned irq) { return irq < NR_IRQS ? &irq_descs[irq] : nullptr; }

irq_data* irq_get_irq_data(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

int generic_handle_irq(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->flow_handler(desc);
  return 0;
}

int __handle_domain_irq(irq_domain* domain, unsigned hwirq, bool lookup, pt_regs* regs) {
  pt_regs* old_regs = set_irq_regs(regs);
  irq_enter();
  unsigned irq = lookup ? irq_find_mapping(domain, hwirq) : hwirq;
  int ret = 0;
  if (!irq || irq >= nr_irqs) {
    ack_bad_irq(irq);
    ret = -EINVAL;
  } else {
    (void)generic_handle_irq(irq);
  }
  irq_exit();
  (void)set_irq_regs(old_regs);
  return ret;
}

void kstat_incr_irq_this_cpu(unsigned irq) {
  unsigned cpu = smp_processor_id();
  irq_descs[irq].percpu_counts[cpu]++;
  kstat.on(cpu).irqs_sum++;
}

unsigned kstat_irqs_cpu(unsigned irq, unsigned cpu) {
  irq_desc* desc = irq_to_desc(irq);
  return desc && desc->percpu_counts && cpu < NR_CPUS ? desc->percpu_counts[cpu] : 0;
}

unsigned kstat_irqs(unsigned irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_counts) return 0;
  unsigned sum = 0, cpu;
  for_each_possible_cpu(cpu) sum += desc->percpu_counts[cpu];
  return sum;
}

unsigned kstat_irqs_usr(unsigned irq) { return kstat_irqs(irq); }

irqreturn_t no_action(int, void*) { return IRQ_NONE; }

void __irq_wake_thread(irq_desc* desc, irq_action* action) {
  if (!action->thread || (action->thread->flags & PF_EXITING)) return;
  if (test_and_set_bit(IRQTH_RUN, &action->thread_flags)) return;
  desc->oneshot_mask |= action->thread_mask;
  atomic_inc(&desc->threads_active);
  (void)wake_up_process(action->thread);
}

irqreturn_t __handle_irq_event_percpu(irq_desc* desc, unsigned* flags) {
  unsigned irq = desc->irq_data.irq;
  unsigned retval = IRQ_NONE;
  for (irq_action* action = desc->actions; action; action = action->next) {
    unsigned res = action->handler(static_cast<int>(irq), action->dev_id);
    if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
                  reinterpret_cast<void*>(action->handler)))
      local_irq_disable();
    if (res == IRQ_WAKE_THREAD) {
      if (!action->thread_fn) {
        if (!test_and_set_bit(IRQTH_WARNED, &action->thread_flags))
          pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                  irq, action->name);
      } else {
        __irq_wake_thread(desc, action);
        *flags |= static_cast<unsigned>(action->flags);
      }
    } else if (res == IRQ_HANDLED) {
      *flags |= static_cast<unsigned>(action->flags);
    }
    retval |= res;
  }
  return static_cast<irqreturn_t>(retval);
}

namespace {

irqreturn_t chain_only(irq_desc* desc) {
  unsigned flags = 0;
  return __handle_irq_event_percpu(desc, &flags);
}

}  // namespace

// The random pool takes no interrupt timing yet; the unhandled-interrupt detector sees
// every result unless "noirqdebug" was given.
irqreturn_t handle_irq_event_percpu(irq_desc* desc) {
  irqreturn_t ret = chain_only(desc);
  if (!noirqdebug) note_interrupt(desc, ret);
  return ret;
}

namespace {

// Runs the chain through run with the lock dropped and the line marked in progress.
irqreturn_t run_chain_unlocked(irq_desc* desc, irqreturn_t (*run)(irq_desc*)) {
  desc->core_state &= ~IRQS_PENDING;
  irq_state_set(desc, IRQST_INPROGRESS);
  spin_unlock(&desc->lock);
  irqreturn_t ret = run(desc);
  spin_lock(&desc->lock);
  irq_state_clr(desc, IRQST_INPROGRESS);
  return ret;
}

}  // namespace

irqreturn_t handle_irq_event(irq_desc* desc) {
  return run_chain_unlocked(desc, handle_irq_event_percpu);
}

irqreturn_t handle_irq_event_untracked(irq_desc* desc) {
  return run_chain_unlocked(desc, chain_only);
}

void print_irq_desc(unsigned irq, irq_desc* desc) {
  char sym[128];
  printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, static_cast<void*>(desc),
         desc->disable_depth, desc->event_count, desc->unhandled_count);
  (void)sprint_symbol(sym, reinterpret_cast<unsigned long>(desc->flow_handler));
  printk("->handle_irq():  %p, %s\n", reinterpret_cast<void*>(desc->flow_handler), sym);
  (void)sprint_symbol(sym, reinterpret_cast<unsigned long>(desc->irq_data.chip));
  printk("->irq_data.chip(): %p, %s\n", static_cast<void*>(desc->irq_data.chip), sym);
  printk("->action(): %p\n", static_cast<void*>(desc->actions));
  if (desc->actions) {
    (void)sprint_symbol(sym, reinterpret_cast<unsigned long>(desc->actions->handler));
    printk("->action->handler(): %p, %s\n", reinterpret_cast<void*>(desc->actions->handler), sym);
  }
  struct Bit {
    bool core;
    unsigned long bit;
    const char* name;
  };
  static constexpr Bit bits[] = {
      {false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
      {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
      {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
      {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
      {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"},
  };
  for (const Bit& b : bits)
    if ((b.core ? desc->core_state : desc->settings) & b.bit) printk("%14s set\n", b.name);
}

void handle_bad_irq(irq_desc* desc) {
  unsigned irq = desc->irq_data.irq;
  print_irq_desc(irq, desc);
  kstat_incr_irq_this_cpu(irq);
  ack_bad_irq(irq);
}

int __irq_alloc_descs(int irq, unsigned from, unsigned cnt, int, module* owner, const cpumask*) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    if (from > static_cast<unsigned>(irq)) return -EINVAL;
    from = static_cast<unsigned>(irq);
  }
  unsigned long start;
  {
    MutexGuard g(sparse_irq_lock);
    start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
    if (irq >= 0 && start != static_cast<unsigned long>(irq)) return -EEXIST;
    if (start + cnt > nr_irqs) return -ENOMEM;
    bitmap_set(allocated_irqs, static_cast<unsigned>(start), static_cast<int>(cnt));
  }
  for (unsigned i = 0; i < cnt; i++) irq_descs[start + i].owner = owner;
  return static_cast<int>(start);
}

void irq_free_descs(unsigned from, unsigned cnt) {
  if (from >= nr_irqs || from + cnt > nr_irqs) return;
  for (unsigned i = 0; i < cnt; i++) {
    irq_desc* desc = &irq_descs[from + i];
    SpinLockIrqSave g(desc->lock);
    desc_set_defaults(from + i, desc);
  }
  MutexGuard g(sparse_irq_lock);
  bitmap_clear(allocated_irqs, from, static_cast<int>(cnt));
}

void irq_mark_irq(unsigned irq) {
  if (irq >= NR_IRQS) return;
  MutexGuard g(sparse_irq_lock);
  bitmap_set(allocated_irqs, irq, 1);
}

unsigned irq_get_next_irq(unsigned irq) {
  return static_cast<unsigned>(find_next_bit(allocated_irqs, nr_irqs, irq));
}

irq_desc* __irq_get_desc_lock(unsigned irq, unsigned long* flags, bool bus, unsigned check) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (check & 1) {
    bool devid = desc->settings & IRQ_PERCPU_DEVID;
    if ((check & 2) ? !devid : devid) return nullptr;
  }
  if (bus && desc->irq_data.chip->bus_lock) desc->irq_data.chip->bus_lock(&desc->irq_data);
  spin_lock_irqsave(&desc->lock, *flags);
  return desc;
}

void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus) {
  spin_unlock_irqrestore(&desc->lock, flags);
  if (bus && desc->irq_data.chip->bus_sync_unlock)
    desc->irq_data.chip->bus_sync_unlock(&desc->irq_data);
}

int irq_set_percpu_devid_partition(unsigned irq, const cpumask* affinity) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || desc->percpu_enabled) return -EINVAL;
  desc->percpu_enabled = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
  if (!desc->percpu_enabled) return -ENOMEM;
  desc->percpu_partition = affinity ? affinity : cpu_possible_mask;
  irq_modify_status(irq, 0,
                    IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
  return 0;
}

int irq_set_percpu_devid(unsigned irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned irq, cpumask* affinity) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_enabled) return -EINVAL;
  if (affinity) cpumask_copy(affinity, desc->percpu_partition);
  return 0;
}

int irq_affinity_setup(char* str) {
  cpumask_clear(&irq_default_affinity);
  (void)cpulist_parse(str, &irq_default_affinity);
  cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
  return 1;
}

}  // namespace krevo

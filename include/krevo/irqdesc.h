// Interrupt descriptors: one per interrupt number, in a static table of 160.
#pragma once
#include <krevo/atomic.h>
#include <krevo/irq.h>
#include <krevo/smp.h>
#include <krevo/wait.h>

namespace krevo {

struct module;
struct irq_affinity_notify;

// Core-internal state bits (the core_state word).
constexpr u32 IRQS_AUTODETECT = 0x1, IRQS_SPURIOUS_OFF = 0x2, IRQS_POLLING = 0x8,
              IRQS_ONESHOT_MODE = 0x20, IRQS_REPLAY = 0x40, IRQS_WAITING = 0x80,
              IRQS_PENDING = 0x200, IRQS_SUSPEND_OFF = 0x800;

struct irq_desc {
  struct irq_common irq_common;
  struct irq_data irq_data;
  unsigned* percpu_counts;  // events taken, one counter per processor
  irq_flow_handler_t flow_handler;
  irq_action* actions;
  unsigned long settings;
  u32 core_state;
  unsigned disable_depth;
  unsigned wake_depth;
  unsigned event_count;
  unsigned last_unhandled;
  unsigned unhandled_count;
  atomic_t threads_handled;
  unsigned threads_handled_seen;
  raw_spinlock_t lock;
  cpumask* percpu_enabled;
  const cpumask* percpu_partition;
  const cpumask* affinity_hint;
  irq_affinity_notify* affinity_notifier;
  unsigned long oneshot_mask;
  atomic_t threads_active;
  wait_queue_head_t threads_wait;
  unsigned nr_actions, no_suspend_depth, cond_suspend_depth, force_resume_depth;
  void* proc_dir;
  module* owner;
  const char* flow_name;
};

inline irq_desc* irq_data_to_desc(irq_data* d) { return container_of(d->common, irq_desc, irq_common); }
inline unsigned irq_desc_get_irq(const irq_desc* desc) { return desc->irq_data.irq; }
inline irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->irq_data.chip; }
inline void* irq_desc_get_handler_data(irq_desc* desc) { return desc->irq_common.handler_data; }

extern unsigned nr_irqs;
// "noirqdebug": no unhandled-interrupt detection; "irqfixup" (1) and "irqpoll" (2):
// unhandled events also try the other shared lines' handlers.
extern bool noirqdebug;
extern int irqfixup;
int noirqdebug_setup(char* str);
int irqfixup_setup(char* str);
int irqpoll_setup(char* str);

// The processor's interrupt total (what /proc/stat shows first) and the soft interrupts
// it ran, by number.
struct kernel_stat {
  unsigned long irqs_sum;
  unsigned softirqs[10];
};
DECLARE_PER_CPU(kernel_stat, kstat);

// Event counts.
void kstat_incr_irq_this_cpu(unsigned irq);
unsigned kstat_irqs_cpu(unsigned irq, unsigned cpu);
unsigned kstat_irqs(unsigned irq);
unsigned kstat_irqs_usr(unsigned irq);

// Runs the action chain of desc (its lock held, dropped meanwhile); the combined result.
irqreturn_t handle_irq_event(irq_desc* desc);
irqreturn_t handle_irq_event_percpu(irq_desc* desc);
irqreturn_t __handle_irq_event_percpu(irq_desc* desc, unsigned* flags);
void __irq_wake_thread(irq_desc* desc, irq_action* action);

// Number allocation: the first number of a run of cnt, or -EINVAL, -EEXIST, -ENOMEM.
[[nodiscard]] int __irq_alloc_descs(int irq, unsigned from, unsigned cnt, int node, module* owner,
                                    const cpumask* affinity);
void irq_free_descs(unsigned from, unsigned cnt);
void irq_mark_irq(unsigned irq);
// The first allocated number at or above irq, or nr_irqs.
unsigned irq_get_next_irq(unsigned irq);
// The boot option "irqaffinity=".
int irq_affinity_setup(char* str);

// Locked lookups: check modes.
constexpr unsigned IRQ_GET_DESC_CHECK_GLOBAL = 1, IRQ_GET_DESC_CHECK_PERCPU = 3;
irq_desc* __irq_get_desc_lock(unsigned irq, unsigned long* flags, bool bus, unsigned check);
void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus);

// The flow handler's entry for a domain's hardware number; 0 or -EINVAL.
struct pt_regs;
int __handle_domain_irq(irq_domain* domain, unsigned hwirq, bool lookup, pt_regs* regs);
// The registers of the interrupted context of this CPU's current interrupt (null outside).
DECLARE_PER_CPU(pt_regs*, irq_regs);
inline pt_regs* get_irq_regs() { return irq_regs.mine(); }
// Makes regs this CPU's interrupted context; the one it replaces (restore it after).
inline pt_regs* set_irq_regs(pt_regs* regs) {
  pt_regs*& cur = irq_regs.mine();
  pt_regs* old = cur;
  cur = regs;
  return old;
}

}  // namespace krevo

// Interrupt handlers and their registration, and interrupt affinity notification.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/irqreturn.h>
#include <krevo/kref.h>
#include <krevo/workqueue.h>
#include <krevo/atomic.h>
#include <krevo/bitops.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>

namespace krevo {

constexpr unsigned NR_IRQS = 160;

struct task_struct;

using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

// Request flags (the flags word of an action).
constexpr unsigned long IRQ_REQ_TRIGGER_MASK = 0xf, IRQ_REQ_SHARED = 0x80,
                        IRQ_REQ_PROBE_SHARED = 0x100, IRQ_REQ_TIMER = 0x200,
                        IRQ_REQ_PERCPU = 0x400, IRQ_REQ_NOBALANCE = 0x800, IRQ_REQ_POLL = 0x1000,
                        IRQ_REQ_ONESHOT = 0x2000, IRQ_REQ_NO_SUSPEND = 0x4000,
                        IRQ_REQ_FORCE_RESUME = 0x8000, IRQ_REQ_NO_THREAD = 0x10000,
                        IRQ_REQ_EARLY_RESUME = 0x20000, IRQ_REQ_COND_SUSPEND = 0x40000;
// The bits that sharers of a line must agree on: trigger type, per-CPU and oneshot.
constexpr unsigned long IRQ_REQ_SHARE_MATCH = 0x240f;
static_assert(IRQ_REQ_SHARE_MATCH == (IRQ_REQ_TRIGGER_MASK | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT));

// Bits of an action's thread_flags.
enum : unsigned { IRQTH_RUN = 0, IRQTH_WARNED = 1, IRQTH_AFFINITY = 2, IRQTH_FORCED = 3 };

// One handler registered on a line (a chain when the line is shared).
struct irq_action {
  irq_handler_t handler = nullptr;
  void* dev_id = nullptr;
  void* percpu_dev_id = nullptr;
  irq_action* next = nullptr;
  irq_handler_t thread_fn = nullptr;
  task_struct* thread = nullptr;
  irq_action* secondary = nullptr;
  unsigned irq = 0;
  unsigned long flags = 0;
  unsigned long thread_flags = 0;
  unsigned long thread_mask = 0;
  const char* name = nullptr;
  void* proc_dir = nullptr;
};

// The handler of actions that only mark a line as in use.
irqreturn_t no_action(int irq, void* dev_id);

// Installs handler (and thread_fn) on irq. 0, or -ENOTCONN (the not-connected marker),
// -EINVAL (bad arguments or an unrequestable line), -ENOMEM, -ENOSYS (no controller),
// -EBUSY (sharing refused, no oneshot bit left), a controller's error, or the error of
// creating the handler thread. A thread function runs in a kernel thread of the action's
// own ("irq/%d-%s"), woken when the primary handler returns IRQ_WAKE_THREAD. A failed
// request leaves the line as it was.
[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char* name, void* dev_id);
[[nodiscard]] inline int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags,
                                     const char* name, void* dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
// Installs a caller-owned action (early set-up, the per-CPU timer); as above.
[[nodiscard]] int setup_irq(unsigned irq, irq_action* act);
// Removes and frees the action with this cookie; the line is shut down with its last
// action. An unknown cookie only warns.
void free_irq(unsigned irq, void* dev_id);
// Removes an action installed by setup_irq (the caller keeps it).
void remove_irq(unsigned irq, irq_action* act);
// Per-CPU-cookie lines.
[[nodiscard]] int request_percpu_irq(unsigned irq, irq_handler_t handler, const char* name,
                                     void* percpu_dev_id);
[[nodiscard]] int setup_percpu_irq(unsigned irq, irq_action* act);
void free_percpu_irq(unsigned irq, void* percpu_dev_id);
void remove_percpu_irq(unsigned irq, irq_action* act);
void enable_percpu_irq(unsigned irq, unsigned type);
void disable_percpu_irq(unsigned irq);
bool irq_percpu_is_enabled(unsigned irq);
// Nested disabling (depth counting).
void disable_irq_nosync(unsigned irq);
void disable_irq(unsigned irq);      // and waits for running handlers
bool disable_hardirq(unsigned irq);  // and waits for hard handlers; whether no thread runs
void enable_irq(unsigned irq);
// Waits until no hard or threaded handler of irq runs (may sleep).
void synchronize_irq(unsigned irq);
// Waits until no hard handler of irq runs (spins only); whether no handler thread is
// active either.
bool synchronize_hardirq(unsigned irq);
// Wakes the thread of irq's action with this cookie as its primary handler would.
void irq_wake_thread(unsigned irq, void* dev_id);
// Wake-up enabling: 0, -EINVAL, -ENXIO or the controller's error.
[[nodiscard]] int irq_set_irq_wake(unsigned irq, unsigned on);
// 1 when a request with these flags could be added to irq.
int can_request_irq(unsigned irq, unsigned long flags);
// Asks the controller to steer irq to the processors of mask; 0, -EINVAL (no
// controller operation, a line whose affinity is fixed), or the controller's error. The
// descriptor keeps the mask and the affinity notifier hears of it.
[[nodiscard]] int irq_set_affinity(unsigned irq, const cpumask* mask);
// Whether the line's affinity can be changed (not per-CPU, not pinned, a chip that can).
bool irq_can_set_affinity(unsigned irq);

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

// Set by "threadirqs": handlers are run by threads unless they refuse.
extern bool force_irqthreads;
int setup_forced_irqthreads(char* arg);

// Soft interrupts: numbered deferred handlers, marked pending per processor and run with
// interrupts on and bottom halves off, on the way out of a hard interrupt, when bottom
// halves are enabled again, or by the processor's "ksoftirqd/%u" thread. A lower number
// runs first in a pass.
enum : unsigned {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  IRQ_POLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
  NR_SOFTIRQS
};
extern const char* const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
  void (*action)(softirq_action* self);
};
extern softirq_action softirq_vec[NR_SOFTIRQS];

// The per-processor interrupt statistics; the first word is the pending mask.
struct irq_cpustat_t {
  unsigned __softirq_pending;
};
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
inline unsigned local_softirq_pending() { return this_cpu_read(irq_stat).__softirq_pending; }

void open_softirq(unsigned nr, void (*action)(softirq_action*));
// Interrupts off: marks nr pending; outside interrupt context wakes ksoftirqd.
void raise_softirq_irqoff(unsigned nr);
void raise_softirq(unsigned nr);
// Marks nr pending only (interrupts off).
void __raise_softirq_irqoff(unsigned nr);
void do_softirq();
void __do_softirq();
// The processor's soft-interrupt thread, or none.
DECLARE_PER_CPU(task_struct*, ksoftirqd);
int ksoftirqd_should_run(unsigned cpu);
void run_ksoftirqd(unsigned cpu);
void softirq_init();
int spawn_ksoftirqd();
// The tasklets of a processor that has died move to the calling processor; 0.
int takeover_tasklets(unsigned cpu);

// Tasklets: callbacks queued per processor that never run on two processors at once.
struct tasklet_struct {
  tasklet_struct* next;
  unsigned long state;  // TASKLET_STATE_* bits
  atomic_t count;       // disable depth: runs only at 0
  void (*func)(unsigned long data);
  unsigned long data;
};
enum : unsigned { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN = 1 };

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct* t);
void __tasklet_hi_schedule(tasklet_struct* t);
void __tasklet_hi_schedule_first(tasklet_struct* t);
inline void tasklet_schedule(tasklet_struct* t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet_struct* t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet_struct* t) {
  atomic_inc(&t->count);
  smp_mb();
}
// Waits for a run in progress on another processor.
inline void tasklet_unlock_wait(tasklet_struct* t) {
  while (test_bit(TASKLET_STATE_RUN, &t->state)) cpu_relax();
}
inline void tasklet_disable(tasklet_struct* t) {
  tasklet_disable_nosync(t);
  tasklet_unlock_wait(t);
  smp_mb();
}
inline void tasklet_enable(tasklet_struct* t) {
  smp_mb();
  atomic_dec(&t->count);
}
// Waits until t is neither queued nor running and leaves it unqueued.
void tasklet_kill(tasklet_struct* t);
// Takes a queued t off the normal list of dead processor cpu.
void tasklet_kill_immediate(tasklet_struct* t, unsigned cpu);

}  // namespace krevo

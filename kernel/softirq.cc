// Soft interrupts and tasklets, bottom halves, and the accounting of hard-interrupt entry
// and exit. Pending soft interrupts run on the way out of the outermost hard interrupt (on
// the current stack), when bottom halves are enabled again, or in the processor's
// "ksoftirqd/%u" thread when they keep coming.
#include <krevo/rcupdate.h>
#include <krevo/bottom_half.h>
#include <krevo/cpuhotplug.h>
#include <krevo/hardirq.h>
#include <krevo/init.h>
#include <krevo/interrupt.h>
#include <krevo/smpboot.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/tick.h>

#include "asm/irqflags.h"

namespace krevo {

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(task_struct*, ksoftirqd);
softirq_action softirq_vec[NR_SOFTIRQS];

const char* const softirq_to_name[NR_SOFTIRQS] = {"HI",      "TIMER", "NET_TX",  "NET_RX",
                                                  "BLOCK",   "IRQ_POLL", "TASKLET", "SCHED",
                                                  "HRTIMER", "RCU"};
static_assert(sizeof(kernel_stat::softirqs) / sizeof(kernel_stat::softirqs[0]) == NR_SOFTIRQS);

namespace {

// At most this many passes over the pending mask, and this much time, per loop.
constexpr int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned long MAX_SOFTIRQ_TIME = 2;  // jiffies: 2 ms at 1000 Hz

struct tasklet_head {
  tasklet_struct* head;
  tasklet_struct** tail;
};
DEFINE_PER_CPU(tasklet_head, tasklet_vec);
DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

void set_softirq_pending(unsigned mask) { this_cpu_ptr(irq_stat)->__softirq_pending = mask; }

// Wakes this processor's soft-interrupt thread unless it is running already.
void wakeup_softirqd() {
  task_struct* tsk = this_cpu_read(ksoftirqd);
  if (tsk && READ_ONCE(tsk->state) != TASK_RUNNING) (void)wake_up_process(tsk);
}

// While the thread runs, interrupt exit and bottom-half enabling leave the work to it.
bool ksoftirqd_running() {
  task_struct* tsk = this_cpu_read(ksoftirqd);
  return tsk && READ_ONCE(tsk->state) == TASK_RUNNING;
}

void invoke_softirq() {
  if (ksoftirqd_running()) return;
  if (!force_irqthreads) __do_softirq();
  else wakeup_softirqd();
}

void tasklet_append(tasklet_head* list, tasklet_struct* t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

void tasklet_schedule_on(percpu_var<tasklet_head>& vec, unsigned nr, tasklet_struct* t) {
  unsigned long flags;
  local_irq_save(flags);
  tasklet_append(this_cpu_ptr(vec), t);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

bool tasklet_trylock(tasklet_struct* t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }
void tasklet_unlock(tasklet_struct* t) {
  smp_mb();
  clear_bit(TASKLET_STATE_RUN, &t->state);
}

void tasklet_action_common(percpu_var<tasklet_head>& vec, unsigned nr) {
  local_irq_disable();
  tasklet_head* own = this_cpu_ptr(vec);
  tasklet_struct* list = own->head;
  own->head = nullptr;
  own->tail = &own->head;
  local_irq_enable();

  while (list) {
    tasklet_struct* t = list;
    list = list->next;
    if (tasklet_trylock(t)) {
      if (!atomic_read(&t->count)) {
        if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) BUG();
        t->func(t->data);
        tasklet_unlock(t);
        continue;
      }
      tasklet_unlock(t);
    }
    // Running on the other processor, or disabled: retried in the next pass.
    local_irq_disable();
    tasklet_append(this_cpu_ptr(vec), t);
    __raise_softirq_irqoff(nr);
    local_irq_enable();
  }
}

void tasklet_action(softirq_action*) { tasklet_action_common(tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action*) { tasklet_action_common(tasklet_hi_vec, HI_SOFTIRQ); }

// Appends the whole list of a dead processor to this processor's.
void take_over(tasklet_head* dead, tasklet_head* own, unsigned nr) {
  if (dead->tail != &dead->head) {
    *own->tail = dead->head;
    own->tail = dead->tail;
    dead->head = nullptr;
    dead->tail = &dead->head;
  }
  raise_softirq_irqoff(nr);
}

}  // namespace

void open_softirq(unsigned nr, void (*action)(softirq_action*)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned nr) {
  irq_cpustat_t* st = this_cpu_ptr(irq_stat);
  st->__softirq_pending = st->__softirq_pending | (1u << nr);
}

void raise_softirq_irqoff(unsigned nr) {
  __raise_softirq_irqoff(nr);
  // Inside interrupt context the bit is served on the way out.
  if (!in_interrupt()) wakeup_softirqd();
}

void raise_softirq(unsigned nr) {
  unsigned long flags;
  local_irq_save(flags);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

void __do_softirq() {
  unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
  int max_restart = MAX_SOFTIRQ_RESTART;
  unsigned old_flags = current->flags;
  current->flags &= ~PF_MEMALLOC;
  unsigned pending = local_softirq_pending();
  preempt_count_add(SOFTIRQ_OFFSET);
  barrier();

  for (;;) {
    set_softirq_pending(0);
    local_irq_enable();
    kernel_stat& stat = kstat.on(smp_processor_id());
    for (unsigned bits = pending; bits; bits &= bits - 1) {
      unsigned nr = static_cast<unsigned>(__builtin_ctz(bits));
      softirq_action* h = &softirq_vec[nr];
      stat.softirqs[nr]++;
      s32 prev_count = preempt_count();
      if (h->action) h->action(h);
      if (unlikely(prev_count != preempt_count())) {
        pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
               nr, softirq_to_name[nr], reinterpret_cast<void*>(h->action),
               static_cast<unsigned>(prev_count), static_cast<unsigned>(preempt_count()));
        preempt_count_set(prev_count);
      }
    }
    rcu_bh_qs();
    local_irq_disable();
    pending = local_softirq_pending();
    if (!pending) break;
    if (time_before(jiffies, end) && !need_resched() && --max_restart) continue;
    wakeup_softirqd();
    break;
  }

  WARN_ON_ONCE(!irqs_disabled());
  barrier();
  preempt_count_sub(SOFTIRQ_OFFSET);
  WARN_ON_ONCE(in_interrupt());
  current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq() {
  if (in_interrupt()) return;
  unsigned long flags;
  local_irq_save(flags);
  if (local_softirq_pending() && !ksoftirqd_running()) __do_softirq();
  local_irq_restore(flags);
}

void irq_enter() {
  rcu_irq_enter();
  if ((current->flags & PF_IDLE) && !in_interrupt()) {
    // No soft interrupt may run (or wake ksoftirqd) from inside the hook.
    local_bh_disable();
    tick_irq_enter();
    _local_bh_enable();
  }
  preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit() {
  local_irq_disable();
  preempt_count_sub(HARDIRQ_OFFSET);
  if (!in_interrupt() && local_softirq_pending()) invoke_softirq();
  rcu_irq_exit();
}

void _local_bh_enable() {
  WARN_ON_ONCE(in_irq() || !irqs_disabled());
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long, unsigned cnt) {
  WARN_ON_ONCE(in_irq() || irqs_disabled());
  // Keep preemption disabled until the pending work has run.
  preempt_count_sub(static_cast<s32>(cnt) - 1);
  if (unlikely(!in_interrupt() && local_softirq_pending())) do_softirq();
  preempt_count_sub(1);
}

int ksoftirqd_should_run(unsigned) { return local_softirq_pending() != 0; }

void run_ksoftirqd(unsigned) {
  local_irq_disable();
  if (local_softirq_pending()) {
    __do_softirq();
    local_irq_enable();
    cond_resched();
    return;
  }
  local_irq_enable();
}

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}

void __tasklet_schedule(tasklet_struct* t) { tasklet_schedule_on(tasklet_vec, TASKLET_SOFTIRQ, t); }

void __tasklet_hi_schedule(tasklet_struct* t) { tasklet_schedule_on(tasklet_hi_vec, HI_SOFTIRQ, t); }

void __tasklet_hi_schedule_first(tasklet_struct* t) {
  BUG_ON(!irqs_disabled());
  tasklet_head* hi = this_cpu_ptr(tasklet_hi_vec);
  t->next = hi->head;
  if (hi->tail == &hi->head) hi->tail = &t->next;
  hi->head = t;
  __raise_softirq_irqoff(HI_SOFTIRQ);
}

void tasklet_kill(tasklet_struct* t) {
  if (in_interrupt()) pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do yield();
    while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  tasklet_unlock_wait(t);
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(tasklet_struct* t, unsigned cpu) {
  BUG_ON(cpu_online(cpu));
  BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
  if (!test_bit(TASKLET_STATE_SCHED, &t->state)) return;
  tasklet_head* dead = &per_cpu(tasklet_vec, cpu);
  for (tasklet_struct** i = &dead->head; *i; i = &(*i)->next) {
    if (*i == t) {
      *i = t->next;
      if (!*i) dead->tail = i;
      return;
    }
  }
  BUG();
}

int takeover_tasklets(unsigned cpu) {
  local_irq_disable();
  take_over(&per_cpu(tasklet_vec, cpu), this_cpu_ptr(tasklet_vec), TASKLET_SOFTIRQ);
  take_over(&per_cpu(tasklet_hi_vec, cpu), this_cpu_ptr(tasklet_hi_vec), HI_SOFTIRQ);
  local_irq_enable();
  return 0;
}

void softirq_init() {
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    tasklet_head* v = &per_cpu(tasklet_vec, cpu);
    v->head = nullptr;
    v->tail = &v->head;
    tasklet_head* hi = &per_cpu(tasklet_hi_vec, cpu);
    hi->head = nullptr;
    hi->tail = &hi->head;
  }
  open_softirq(TASKLET_SOFTIRQ, tasklet_action);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

namespace {

smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

}  // namespace

// Each processor's "ksoftirqd/%u" takes over what interrupt exit leaves pending.
int spawn_ksoftirqd() {
  int ret = cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
  WARN_ON(ret < 0);
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}
early_initcall(spawn_ksoftirqd);

}  // namespace krevo

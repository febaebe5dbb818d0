// Cross-processor function calls: each processor has a queue of call records; a caller
// queues one record per target and raises the target's call-function interrupt, and the
// target runs its queue there. A record stays locked until its call has run, so a
// waiting caller spins on its own records (taking interrupts, and so the calls queued
// for it, while it waits).
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/llist.h>
#include <krevo/preempt.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

struct call_single_data {
  llist_node llist;
  smp_call_func_t func;
  void* info;
  unsigned flags;  // CSD_FLAG_LOCK while the call is queued or running
};
constexpr unsigned CSD_FLAG_LOCK = 1;

// The calls queued for each processor.
llist_head call_single_queue[NR_CPUS];
// Each caller's record for each target.
call_single_data cfd_data[NR_CPUS][NR_CPUS];

void csd_lock_wait(call_single_data* csd) {
  while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK) cpu_relax();
}

// Queues func(info) for cpu on this caller's record for it (after the record's previous
// call has run). True when the target's queue was empty, so it needs an interrupt.
bool queue_call(unsigned cpu, smp_call_func_t func, void* info) {
  call_single_data* csd = &cfd_data[smp_processor_id()][cpu];
  csd_lock_wait(csd);
  csd->func = func;
  csd->info = info;
  __atomic_store_n(&csd->flags, CSD_FLAG_LOCK, __ATOMIC_RELEASE);
  return llist_add(&csd->llist, &call_single_queue[cpu]);
}

// The calls queued for this processor, oldest first.
llist_node* take_queue() {
  llist_node* n = llist_del_all(&call_single_queue[smp_processor_id()]);
  llist_node* ordered = nullptr;
  while (n) {
    llist_node* next = n->next;
    n->next = ordered;
    ordered = n;
    n = next;
  }
  return ordered;
}

}  // namespace

void generic_smp_call_function_single_interrupt() {
  llist_node* n = take_queue();
  while (n) {
    call_single_data* csd = llist_entry(n, call_single_data, llist);
    n = n->next;
    smp_call_func_t func = csd->func;
    void* info = csd->info;
    func(info);
    __atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
  }
}

void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait) {
  preempt_disable();
  unsigned self = smp_processor_id();
  cpumask targets;
  cpumask_and(&targets, mask, cpu_online_mask);
  cpumask_clear_cpu(self, &targets);
  if (!cpumask_empty(&targets)) {
    unsigned cpu;
    for_each_cpu(cpu, &targets)(void) queue_call(cpu, func, info);
    arch_send_call_function_ipi_mask(&targets);
    if (wait) for_each_cpu(cpu, &targets) csd_lock_wait(&cfd_data[self][cpu]);
  }
  preempt_enable();
}

int smp_call_function(smp_call_func_t func, void* info, int wait) {
  smp_call_function_many(cpu_online_mask, func, info, wait);
  return 0;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait) {
  preempt_disable();
  int ret = 0;
  if (static_cast<unsigned>(cpu) == smp_processor_id()) {
    unsigned long flags = arch_local_irq_save();
    func(info);
    arch_local_irq_restore(flags);
  } else if (cpu < 0 || !cpu_online(static_cast<unsigned>(cpu))) {
    ret = -ENXIO;
  } else {
    if (queue_call(static_cast<unsigned>(cpu), func, info)) arch_send_call_function_single_ipi(cpu);
    if (wait) csd_lock_wait(&cfd_data[smp_processor_id()][cpu]);
  }
  preempt_enable();
  return ret;
}

void on_each_cpu(smp_call_func_t func, void* info, int wait) {
  preempt_disable();
  (void)smp_call_function(func, info, wait);
  unsigned long flags = arch_local_irq_save();
  func(info);
  arch_local_irq_restore(flags);
  preempt_enable();
}

}  // namespace krevo

// Approximate per-processor counters. Every counter is on the list percpu_counters so
// that a processor that goes away can have its deltas folded into the totals.
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/percpu.h>
#include <krevo/percpu_counter.h>

namespace krevo {

namespace {
list_head percpu_counters = {&percpu_counters, &percpu_counters};
DEFINE_SPINLOCK(percpu_counters_lock);
}  // namespace

int percpu_counter_batch = 32;

int __percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp, lock_class_key*) {
  spin_lock_init(&fbc->lock);
  fbc->count = amount;
  fbc->counters = static_cast<s32*>(__alloc_percpu_gfp(sizeof(s32), alignof(s32), gfp));
  if (!fbc->counters) return -ENOMEM;
  INIT_LIST_HEAD(&fbc->list);
  SpinLockIrqSave g(percpu_counters_lock);
  list_add(&fbc->list, &percpu_counters);
  return 0;
}

void percpu_counter_destroy(percpu_counter* fbc) {
  if (!fbc->counters) return;
  {
    SpinLockIrqSave g(percpu_counters_lock);
    list_del(&fbc->list);
  }
  free_percpu(fbc->counters);
  fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter* fbc, s64 amount) {
  SpinLockIrqSave g(fbc->lock);
  unsigned cpu;
  for_each_possible_cpu(cpu) WRITE_ONCE(*per_cpu_ptr(fbc->counters, cpu), 0);
  fbc->count = amount;
}

void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch) {
  s32* delta = this_cpu_ptr(fbc->counters);
  s32 d = READ_ONCE(*delta);
  s64 v = d + amount;
  if (v > -batch && v < batch) {
    unsigned long flags;
    local_irq_save(flags);
    WRITE_ONCE(*delta, static_cast<s32>(*delta + amount));
    local_irq_restore(flags);
    return;
  }
  SpinLockIrqSave g(fbc->lock);
  __atomic_store_n(&fbc->count, fbc->count + v, __ATOMIC_RELAXED);
  // Leaves the delta at 0 unless an interrupt here added to it after it was read.
  WRITE_ONCE(*delta, *delta - d);
}

s64 __percpu_counter_sum(percpu_counter* fbc) {
  SpinLockIrqSave g(fbc->lock);
  s64 ret = fbc->count;
  unsigned cpu;
  for_each_online_cpu(cpu) ret += READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
  return ret;
}

int __percpu_counter_compare(percpu_counter* fbc, s64 rhs, s32 batch) {
  s64 count = percpu_counter_read(fbc);
  s64 slack = static_cast<s64>(batch) * num_online_cpus();
  s64 diff = count - rhs;
  if (diff > slack || diff < -slack) return count > rhs ? 1 : -1;
  count = __percpu_counter_sum(fbc);
  return count > rhs ? 1 : count < rhs ? -1 : 0;
}

int compute_batch_value(unsigned) {
  int nr = static_cast<int>(num_online_cpus());
  percpu_counter_batch = max(32, nr * 2);
  return 0;
}

int percpu_counter_cpu_dead(unsigned cpu) {
  compute_batch_value(cpu);
  spin_lock_irq(&percpu_counters_lock);
  for (list_head* l = percpu_counters.next; l != &percpu_counters; l = l->next) {
    auto* fbc = container_of(l, percpu_counter, list);
    SpinLockIrqSave g(fbc->lock);
    s32* pcount = per_cpu_ptr(fbc->counters, cpu);
    fbc->count += *pcount;
    WRITE_ONCE(*pcount, 0);
  }
  spin_unlock_irq(&percpu_counters_lock);
  return 0;
}

void percpu_counter_startup() {
  int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
  WARN_ON(ret < 0);
  ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr, percpu_counter_cpu_dead);
  WARN_ON(ret < 0);
}

}  // namespace krevo

// Per-processor reference counts and their mode switches. All mode changes of all
// references serialise on percpu_ref_switch_lock; a switch that finds another one of
// the same reference still waiting for its grace period sleeps on
// percpu_ref_switch_waitq until that one is confirmed.
#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/percpu-refcount.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);
wait_queue_head percpu_ref_switch_waitq = {
    {}, {&percpu_ref_switch_waitq.head, &percpu_ref_switch_waitq.head}};

u32* percpu_count_ptr(percpu_ref* ref) {
  return reinterpret_cast<u32*>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_call_confirm_rcu(rcu_head* rcu) {
  percpu_ref* ref = container_of(rcu, percpu_ref, rcu);
  ref->confirm_switch(ref);
  ref->confirm_switch = nullptr;
  wake_up_all(&percpu_ref_switch_waitq);
  // Drops the reference the switch took.
  percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu) {
  percpu_ref* ref = container_of(rcu, percpu_ref, rcu);
  u32* pc = percpu_count_ptr(ref);
  u32 count = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) count += READ_ONCE(*per_cpu_ptr(pc, cpu));
  // Moves the per-processor counts over and removes the bias in one step.
  atomic_add(static_cast<int>(count - static_cast<u32>(PERCPU_COUNT_BIAS)), &ref->count);
  WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
            reinterpret_cast<void*>(ref->release), static_cast<long>(atomic_read(&ref->count)));
  percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch) {
  if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
    if (confirm_switch) confirm_switch(ref);
    return;
  }
  // Atomic mode becomes visible to getters at once; the counts move after a grace
  // period, when no getter can still be using them.
  __atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_ATOMIC, __ATOMIC_RELAXED);
  ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
  percpu_ref_get(ref);
  call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref* ref) {
  u32* pc = percpu_count_ptr(ref);
  if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) return;
  BUG_ON(!pc);
  atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);
  unsigned cpu;
  for_each_possible_cpu(cpu) WRITE_ONCE(*per_cpu_ptr(pc, cpu), 0u);
  // The zeroed counts must be seen before per-processor mode is.
  __atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

// Called with percpu_ref_switch_lock held and interrupts off.
void __percpu_ref_switch_mode(percpu_ref* ref, percpu_ref_func_t confirm_switch) {
  if (ref->confirm_switch) {
    wait_queue_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
      prepare_to_wait_event(&percpu_ref_switch_waitq, &w, TASK_UNINTERRUPTIBLE);
      if (!READ_ONCE(ref->confirm_switch)) break;
      spin_unlock_irq(&percpu_ref_switch_lock);
      schedule();
      spin_lock_irq(&percpu_ref_switch_lock);
    }
    finish_wait(&percpu_ref_switch_waitq, &w);
  }
  if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
    __percpu_ref_switch_to_atomic(ref, confirm_switch);
  else
    __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned flags, gfp_t gfp) {
  void* pc = __alloc_percpu_gfp(sizeof(u32), alignof(u32), gfp);
  if (!pc) return -ENOMEM;
  ref->percpu_count_ptr = reinterpret_cast<unsigned long>(pc);
  ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
  unsigned long start_count = 0;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  else
    start_count += PERCPU_COUNT_BIAS;
  if (flags & PERCPU_REF_INIT_DEAD)
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  else
    start_count++;
  atomic_set(&ref->count, static_cast<int>(start_count));
  ref->release = release;
  ref->confirm_switch = nullptr;
  return 0;
}

void percpu_ref_exit(percpu_ref* ref) {
  u32* pc = percpu_count_ptr(ref);
  if (!pc) return;
  // A confirmation still pending means a switch is in flight.
  WARN_ON_ONCE(ref->confirm_switch);
  free_percpu(pc);
  ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_noop_confirm_switch(percpu_ref*) {}

void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch) {
  SpinLockIrqSave g(percpu_ref_switch_lock);
  ref->force_atomic = true;
  __percpu_ref_switch_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_percpu(percpu_ref* ref) {
  SpinLockIrqSave g(percpu_ref_switch_lock);
  ref->force_atomic = false;
  __percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill) {
  SpinLockIrqSave g(percpu_ref_switch_lock);
  WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
            "percpu_ref_kill_and_confirm", reinterpret_cast<void*>(ref->release));
  ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  __percpu_ref_switch_mode(ref, confirm_kill);
  percpu_ref_put(ref);
}

void percpu_ref_reinit(percpu_ref* ref) {
  SpinLockIrqSave g(percpu_ref_switch_lock);
  WARN_ON_ONCE(!percpu_ref_is_zero(ref));
  ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
  percpu_ref_get(ref);
  __percpu_ref_switch_mode(ref, nullptr);
}

}  // namespace krevo

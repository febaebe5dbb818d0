// Per-processor kernel threads and the start of the secondary processors.
//
// Each registered kind gets a thread per processor, bound to it: made (and parked, on a
// processor that is online) before its processor comes up, unparked once it is online.
// The thread runs the kind's work while it says it has some and sleeps otherwise.
// smp_init gives each secondary processor its idle task (fork_idle), makes its threads,
// brings it up through the hot-plug core (cpu_up) and unparks them.
#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/kthread.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/smpboot.h>
#include "asm/smp.h"

namespace krevo {

namespace {

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);
task_struct* idle_threads[NR_CPUS];

enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
  unsigned cpu;
  unsigned status;
  smp_hotplug_thread* ht;
};

int smpboot_thread_fn(void* data) {
  auto* td = static_cast<smpboot_thread_data*>(data);
  smp_hotplug_thread* ht = td->ht;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      if (ht->cleanup && td->status != HP_THREAD_NONE) ht->cleanup(td->cpu, cpu_online(td->cpu));
      kfree(td);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      if (ht->park && td->status == HP_THREAD_ACTIVE) {
        ht->park(td->cpu);
        td->status = HP_THREAD_PARKED;
      }
      kthread_parkme();
      continue;
    }
    BUG_ON(td->cpu != smp_processor_id());
    if (td->status == HP_THREAD_NONE) {
      __set_current_state(TASK_RUNNING);
      if (ht->setup) ht->setup(td->cpu);
      td->status = HP_THREAD_ACTIVE;
      continue;
    }
    if (td->status == HP_THREAD_PARKED) {
      __set_current_state(TASK_RUNNING);
      if (ht->unpark) ht->unpark(td->cpu);
      td->status = HP_THREAD_ACTIVE;
      continue;
    }
    if (!ht->thread_should_run(td->cpu)) {
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      ht->thread_fn(td->cpu);
    }
  }
}

int __smpboot_create_thread(smp_hotplug_thread* ht, unsigned cpu) {
  if (ht->store->on(cpu)) return 0;
  auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
  if (!td) return -ENOMEM;
  td->cpu = cpu;
  td->ht = ht;
  task_struct* tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
  if (IS_ERR(tsk)) {
    kfree(td);
    return static_cast<int>(PTR_ERR(tsk));
  }
  // Parked until its processor is online; it parks on a processor that is.
  (void)kthread_park(tsk);
  get_task_struct(tsk);
  ht->store->on(cpu) = tsk;
  if (ht->create) ht->create(cpu);
  return 0;
}

void smpboot_unpark_thread(smp_hotplug_thread* ht, unsigned cpu) {
  task_struct* tsk = ht->store->on(cpu);
  if (!ht->selfparking) kthread_unpark(tsk);
}

// The threads of every kind for a processor about to come up, parked.
int smpboot_create_threads(unsigned cpu) {
  MutexGuard g(smpboot_threads_lock);
  smp_hotplug_thread* ht;
  list_for_each_entry(ht, &hotplug_threads, list) {
    int ret = __smpboot_create_thread(ht, cpu);
    if (ret) return ret;
  }
  return 0;
}

// ... and let go once it is online.
void smpboot_unpark_threads(unsigned cpu) {
  MutexGuard g(smpboot_threads_lock);
  smp_hotplug_thread* ht;
  list_for_each_entry(ht, &hotplug_threads, list) smpboot_unpark_thread(ht, cpu);
}

}  // namespace

int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread) {
  MutexGuard g(smpboot_threads_lock);
  unsigned cpu;
  for_each_online_cpu(cpu) {
    int ret = __smpboot_create_thread(plug_thread, cpu);
    if (ret) return ret;
    smpboot_unpark_thread(plug_thread, cpu);
  }
  list_add(&plug_thread->list, &hotplug_threads);
  return 0;
}

void idle_threads_init() {
  unsigned boot_cpu = smp_processor_id();
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    if (cpu == boot_cpu || idle_threads[cpu]) continue;
    task_struct* tsk = fork_idle(static_cast<int>(cpu));
    if (IS_ERR(tsk)) {
      pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
      continue;
    }
    idle_threads[cpu] = tsk;
  }
}

task_struct* idle_thread_get(unsigned cpu) { return cpu < NR_CPUS ? idle_threads[cpu] : nullptr; }

void smp_init() {
  idle_threads_init();
  unsigned cpu;
  for_each_present_cpu(cpu) {
    if (cpu_online(cpu) || !idle_thread_get(cpu)) continue;
    if (smpboot_create_threads(cpu)) continue;
    if (cpu_up(cpu)) continue;
    smpboot_unpark_threads(cpu);
  }
  pr_info("Brought up %u CPUs\n", num_online_cpus());
  smp_cpus_done(NR_CPUS);
}

}  // namespace krevo

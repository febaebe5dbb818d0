// Processor masks and hot-plug states (interim). Every processor is possible and
// present; the boot processor starts online and active;
// cpu_up and cpu_down mark a processor and run the states' callbacks for it: start-up
// callbacks in rising state order once it is online, tear-down callbacks in falling
// order once it has gone (the processor-dead states run on the processor that asked).
#include <krevo/rcupdate.h>
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/ktime.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/mutex.h>
#include <krevo/rwsem.h>

namespace krevo {

unsigned int nr_cpu_ids = NR_CPUS;
cpumask __cpu_possible_mask = {{(1ul << NR_CPUS) - 1}};
cpumask __cpu_present_mask = {{(1ul << NR_CPUS) - 1}};
cpumask __cpu_online_mask = {{1ul}};
cpumask __cpu_active_mask = {{1ul}};
const cpumask* const cpu_possible_mask = &__cpu_possible_mask;
const cpumask* const cpu_online_mask = &__cpu_online_mask;
const cpumask* const cpu_present_mask = &__cpu_present_mask;
const cpumask* const cpu_active_mask = &__cpu_active_mask;

namespace {
void assign(cpumask* m, unsigned int cpu, bool on) {
  if (on)
    cpumask_set_cpu(cpu, m);
  else
    cpumask_clear_cpu(cpu, m);
}
}  // namespace

void set_cpu_possible(unsigned int cpu, bool possible) { assign(&__cpu_possible_mask, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { assign(&__cpu_present_mask, cpu, present); }
void set_cpu_online(unsigned int cpu, bool online) { assign(&__cpu_online_mask, cpu, online); }
void set_cpu_active(unsigned int cpu, bool active) { assign(&__cpu_active_mask, cpu, active); }

namespace {

struct cpuhp_step {
  const char* name;
  int (*startup)(unsigned cpu);
  int (*teardown)(unsigned cpu);
};
cpuhp_step cpuhp_steps[CPUHP_ONLINE + 1];
DEFINE_MUTEX(cpuhp_state_mutex);
DECLARE_RWSEM(cpu_hotplug_lock);

}  // namespace

int __cpuhp_setup_state(cpuhp_state state, const char* name, bool invoke, int (*startup)(unsigned),
                        int (*teardown)(unsigned), bool) {
  if (state < 1 || state > CPUHP_ONLINE - 1 || !name) return -EINVAL;
  MutexGuard g(cpuhp_state_mutex);
  int slot = state;
  if (state == CPUHP_AP_ONLINE_DYN) {
    slot = -ENOSPC;
    for (int s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
      if (!cpuhp_steps[s].name) {
        slot = s;
        break;
      }
    if (slot < 0) return slot;
  }
  if (invoke && startup) {
    unsigned cpu;
    for_each_online_cpu(cpu) {
      int ret = startup(cpu);
      if (ret < 0) {
        // Roll back the processors done so far.
        unsigned undo;
        for_each_online_cpu(undo) {
          if (undo == cpu) break;
          if (teardown) teardown(undo);
        }
        return ret;
      }
    }
  }
  cpuhp_steps[slot] = {name, startup, teardown};
  return state == CPUHP_AP_ONLINE_DYN ? slot : 0;
}

void __cpuhp_remove_state(cpuhp_state state, bool invoke) {
  if (state < 1 || state >= CPUHP_ONLINE) return;
  MutexGuard g(cpuhp_state_mutex);
  if (invoke && cpuhp_steps[state].teardown) {
    unsigned cpu;
    for_each_online_cpu(cpu) cpuhp_steps[state].teardown(cpu);
  }
  cpuhp_steps[state] = {};
}

void get_online_cpus() { down_read(&cpu_hotplug_lock); }
void put_online_cpus() { up_read(&cpu_hotplug_lock); }

namespace {
int cpu_dead_reported[NR_CPUS];
}  // namespace

void cpu_report_death() {
  __atomic_store_n(&cpu_dead_reported[smp_processor_id()], 1, __ATOMIC_RELEASE);
}

bool cpu_wait_death(unsigned cpu, int seconds) {
  ktime_t start = ktime_get();
  while (!__atomic_load_n(&cpu_dead_reported[cpu], __ATOMIC_ACQUIRE)) {
    if (ktime_get() - start > static_cast<ktime_t>(seconds) * 1000000000) return false;
    cpu_relax();
  }
  __atomic_store_n(&cpu_dead_reported[cpu], 0, __ATOMIC_RELAXED);
  return true;
}

// No state of this table runs in the starting section: nothing to do.
void notify_cpu_starting(unsigned cpu) { rcu_cpu_starting(cpu); }

// A dying processor's idle loop, just before it stops: RCU no longer waits for it.
void cpuhp_report_idle_dead() { rcu_report_dead(smp_processor_id()); }

int cpu_up(unsigned cpu) {
  if (cpu >= nr_cpu_ids || !cpu_possible(cpu)) return -EINVAL;
  WriteSemGuard hold(cpu_hotplug_lock);
  MutexGuard g(cpuhp_state_mutex);
  if (cpu_online(cpu)) return -EINVAL;
  set_cpu_online(cpu, true);
  for (int s = 1; s < CPUHP_ONLINE; s++)
    if (cpuhp_steps[s].startup) cpuhp_steps[s].startup(cpu);
  return 0;
}

int cpu_down(unsigned cpu) {
  if (cpu >= nr_cpu_ids || !cpu_online(cpu) || num_online_cpus() == 1) return -EINVAL;
  WriteSemGuard hold(cpu_hotplug_lock);
  MutexGuard g(cpuhp_state_mutex);
  set_cpu_online(cpu, false);
  for (int s = CPUHP_ONLINE - 1; s >= 1; s--)
    if (cpuhp_steps[s].teardown) cpuhp_steps[s].teardown(cpu);
  return 0;
}

}  // namespace krevo

// Processor masks and hot-plug states (interim). Every processor is possible and
// present, the boot processor starts online and active, and processor bring-up sets the
// rest. Hot-plug callbacks are recorded; only the boot processor is up, so a start-up
// callback invoked at once runs for it alone.
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>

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
  bool multi_instance;
};

cpuhp_step cpuhp_steps[CPUHP_ONLINE + 1];

}  // namespace

int __cpuhp_setup_state(cpuhp_state state, const char* name, bool invoke, int (*startup)(unsigned cpu),
                        int (*teardown)(unsigned cpu), bool multi_instance) {
  if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name) return -EINVAL;
  int s = state;
  if (state == CPUHP_AP_ONLINE_DYN) {
    for (s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
      if (!cpuhp_steps[s].name) break;
    if (s > CPUHP_AP_ONLINE_DYN_END) return -ENOSPC;
  }
  if (invoke && startup) {
    int ret = startup(0);
    if (ret) return ret;
  }
  cpuhp_steps[s] = {name, startup, teardown, multi_instance};
  return state == CPUHP_AP_ONLINE_DYN ? s : 0;
}

}  // namespace krevo

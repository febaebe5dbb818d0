// Processor masks and the possible-processor count (interim: every processor is possible
// and present, the boot processor starts online and active; processor bring-up sets
// the rest).
#include <krevo/cpumask.h>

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

}  // namespace krevo

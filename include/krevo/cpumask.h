// Processor masks (interim: what the per-processor library code needs of them) and the
// possible and online masks.
#pragma once
#include <krevo/compiler.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct cpumask {
  unsigned long bits[1];
};
using cpumask_t = cpumask;
static_assert(NR_CPUS <= 32);

extern unsigned nr_cpu_ids;

inline bool cpumask_test_cpu(unsigned cpu, const cpumask* m) {
  return cpu < NR_CPUS && (READ_ONCE(m->bits[0]) >> cpu) & 1;
}
inline void cpumask_set_cpu(unsigned cpu, cpumask* m) { __atomic_fetch_or(&m->bits[0], 1ul << cpu, __ATOMIC_RELAXED); }
inline void cpumask_clear_cpu(unsigned cpu, cpumask* m) { __atomic_fetch_and(&m->bits[0], ~(1ul << cpu), __ATOMIC_RELAXED); }
inline void cpumask_clear(cpumask* m) { m->bits[0] = 0; }
inline unsigned cpumask_weight(const cpumask* m) { return static_cast<unsigned>(__builtin_popcountl(READ_ONCE(m->bits[0]))); }
inline bool cpumask_empty(const cpumask* m) { return READ_ONCE(m->bits[0]) == 0; }
// The first processor of the mask after n (n = -1: the first one); nr_cpu_ids when none.
inline unsigned cpumask_next(int n, const cpumask* m) {
  unsigned long rest = READ_ONCE(m->bits[0]);
  unsigned from = static_cast<unsigned>(n + 1);
  if (from >= NR_CPUS) return nr_cpu_ids;
  rest &= ~0ul << from;
  return rest ? static_cast<unsigned>(__builtin_ctzl(rest)) : nr_cpu_ids;
}
inline unsigned cpumask_first(const cpumask* m) { return cpumask_next(-1, m); }
inline const cpumask* cpumask_of(unsigned cpu);

extern cpumask __cpu_possible_mask, __cpu_online_mask;
extern const cpumask* const cpu_possible_mask;
extern const cpumask* const cpu_online_mask;

inline bool cpu_online(unsigned cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_possible(unsigned cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline unsigned num_online_cpus() { return cpumask_weight(cpu_online_mask); }
inline unsigned num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
void set_cpu_online(unsigned cpu, bool online);

inline const cpumask* cpumask_of(unsigned cpu) {
  static const cpumask single[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}};
  return &single[cpu];
}

}  // namespace krevo

#define for_each_cpu(cpu, mask) \
  for ((cpu) = ::krevo::cpumask_first(mask); (cpu) < ::krevo::nr_cpu_ids; (cpu) = ::krevo::cpumask_next((cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), ::krevo::cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), ::krevo::cpu_online_mask)
